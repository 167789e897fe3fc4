/*
 * Plays the server's half of an RFB connection for a real client session, with builders for the
 * messages a server sends and readers for those the client writes. A test queues bytes on the
 * scripted stream, reads back what the session wrote, and follows the session through its events.
 * Each event taken from the session is also stored in `seen`, so logs, counts and failures can
 * still be asked for after other calls have consumed them. The handshake has a fixed order: start,
 * version and security, ClientInit, ServerInit, then the client's setup messages; connect runs
 * through all of it. The destructor stops the session and waits for its end, so a test may return
 * at any point.
 */
#pragma once

// A client session against a server that the test scripts byte by byte.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/io_pool.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_session.h"
#include "rfb/video_frame_slot.h"
#include "support/scripted_stream.h"

namespace session_testing {

using namespace std::chrono_literals;
using platform::Bytes;

// Big-endian, as RFB sends its numbers: 16385 becomes 40 01. Bits above the lower sixteen are
// dropped.
inline void put16(Bytes& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}
inline void put32(Bytes& out, std::uint32_t value) {
  put16(out, value >> 16);
  put16(out, value & 0xFFFF);
}
inline Bytes u32(std::uint32_t value) {
  Bytes out;
  put32(out, value);
  return out;
}
inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}
// The bare bytes, with neither a length nor a terminator; callers put u32 of the byte count in
// front where the protocol wants one.
inline Bytes text(std::string_view t) { return Bytes(t.begin(), t.end()); }

// A FramebufferUpdate header announcing `count` rectangles.
inline Bytes updateHeader(unsigned count) {
  // Message type 0 and one byte of padding.
  Bytes out{0, 0};
  put16(out, count);
  return out;
}
inline Bytes rectangle(unsigned x, unsigned y, unsigned width, unsigned height, std::int32_t encoding) {
  Bytes out;
  put16(out, x);
  put16(out, y);
  put16(out, width);
  put16(out, height);
  // The cast keeps the two's complement bits of a negative encoding, so -239 goes out as FF FF FF
  // 11.
  put32(out, static_cast<std::uint32_t>(encoding));
  return out;
}
// Gives 24 bytes and then the name. The length sits directly before the name, so tests that need a
// false length pass an empty name and replace the last four bytes.
inline Bytes serverInit(unsigned width, unsigned height, std::string_view name) {
  Bytes out;
  put16(out, width);
  put16(out, height);
  // The server's own pixel format (x11vnc's true-colour flag is 255); the session ignores it.
  const Bytes format{32, 24, 0, 255, 0, 255, 0, 255, 0, 255, 16, 8, 0, 0, 0, 0};
  out.insert(out.end(), format.begin(), format.end());
  put32(out, static_cast<std::uint32_t>(name.size()));
  out.insert(out.end(), name.begin(), name.end());
  return out;
}

struct Request {
  bool incremental = false;
  int x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const Request&, const Request&) = default;
};
// The layout is type 3, the incremental flag, then x, y, width and height in two bytes each. For
// example 03 00 00 00 01 00 40 00 01 00 is a full request at y 256 for 16384 × 256.
inline Request parseRequest(const Bytes& bytes) {
  EXPECT_EQ(bytes.size(), 10u);
  EXPECT_EQ(bytes[0], 3);
  return Request{bytes[1] == 1, bytes[2] << 8 | bytes[3], bytes[4] << 8 | bytes[5], bytes[6] << 8 | bytes[7],
                 bytes[8] << 8 | bytes[9]};
}

struct ClientSetup {
  // The whole 20-byte message, so the format itself starts at index 4.
  Bytes pixelFormat;
  std::vector<std::int32_t> encodings;
  Request request;
};

class SessionHarness {
 public:
  struct Options {
    Options(rfb::RFBPictureQuality quality_ = rfb::RFBPictureQuality::standard, bool video_ = false,
            bool preferHEVC_ = false, std::optional<rfb::VideoStreamOptions> streaming_ = std::nullopt)
        : quality(quality_), video(video_), preferHEVC(preferHEVC_), streaming(streaming_) {}
    rfb::RFBPictureQuality quality;
    bool video;
    bool preferHEVC;
    std::optional<rfb::VideoStreamOptions> streaming;
  };

  SessionHarness() : SessionHarness(Options{}) {}
  explicit SessionHarness(Options options) {
    // The slot is the only thing that tells the session about video. Without the option the
    // pointer stays null, and a video rectangle then ends the session.
    if (options.video) video = std::make_shared<rfb::VideoFrameSlot>();
    session = std::make_shared<rfb::RFBSession>(server.stream(), framebuffer, options.quality, video,
                                                options.preferHEVC, options.streaming, pool.context());
  }
  ~SessionHarness() {
    // The order matters: without stop, untilEnd would run into its time limit and record a
    // failure, and the session has to be released before the pool it runs on is stopped.
    session->stop();
    untilEnd();
    session.reset();
    pool.stop();
  }

  void start(rfb::RFBCredentials credentials = {"", "", true, std::nullopt}) { session->start(std::move(credentials)); }

  // ---- the server's side
  // Greets, offers None in RFB 3.8 and accepts it.
  void acceptNone(std::string_view version = "RFB 003.008\n") {
    // The answer is compared with 3.8 whatever version is passed in, so this suits only greetings
    // that are answered with 3.8. The ClientInit byte is left unread for the caller.
    server.send(version);
    EXPECT_EQ(server.receive(12), text("RFB 003.008\n"));
    server.send(Bytes{1, 1});
    EXPECT_EQ(server.receive(1), Bytes{1});
    server.send(u32(0));
  }
  ClientSetup readSetup() {
    ClientSetup setup;
    setup.pixelFormat = server.receive(20);
    const auto header = server.receive(4);
    EXPECT_EQ(header[0], 2);
    // Bytes 2 and 3 hold the number of encodings, four bytes each; byte 1 is padding.
    const int count = header[2] << 8 | header[3];
    const auto list = server.receive(4 * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
      setup.encodings.push_back(static_cast<std::int32_t>(std::uint32_t{list[4 * i]} << 24 | list[4 * i + 1] << 16 |
                                                          list[4 * i + 2] << 8 | list[4 * i + 3]));
    setup.request = parseRequest(server.receive(10));
    return setup;
  }
  // A whole handshake up to the first update request.
  ClientSetup connect(unsigned width = 64, unsigned height = 48, rfb::RFBCredentials credentials = {"", "", true, std::nullopt}) {
    start(std::move(credentials));
    acceptNone();
    EXPECT_EQ(server.receive(1), Bytes{1}) << "ClientInit shared";
    server.send(serverInit(width, height, "desk"));
    auto setup = readSetup();
    // Input sent before the session is ready would be dropped, so connect returns only after this
    // event.
    waitFor<rfb::RFBEvent::Ready>();
    return setup;
  }
  // Reads the next ten bytes whatever they are, so other messages written before the request must
  // be taken first.
  Request nextRequest() { return parseRequest(server.receive(10)); }

  // ---- the session's events
  // The limits only end a failing test: clearing a 16384-wide framebuffer alone takes seconds
  // under the thread sanitizer on a busy machine.
  std::optional<rfb::RFBEvent> next(std::chrono::milliseconds limit = 30s) {
    auto event = session->events().waitNext(limit);
    // Kept here, in the one place through which all events pass, so that no helper can lose one
    // for the others.
    if (event) seen.push_back(*event);
    return event;
  }
  // The next event of that case; every event before it is kept in `seen`.
  template <typename Case>
  Case waitFor(std::chrono::milliseconds limit = 30s) {
    // One deadline for the whole wait: skipped events use up the time and do not renew it. Only
    // events not yet taken are looked at, so one that logs or count has already moved to `seen` is
    // not found here.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = next(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!event) break;
      if (const auto* wanted = event->as<Case>()) return *wanted;
    }
    // There is no event to return, so the test ends here by exception, with the list of what did
    // come.
    throw std::runtime_error("the awaited event did not come; seen: " + seenText());
  }
  // Every event until the stream ends.
  std::vector<rfb::RFBEvent> untilEnd(std::chrono::milliseconds limit = 30s) {
    std::vector<rfb::RFBEvent> events;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!session->events().ended()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the session did not end";
        break;
      }
      // Waits in short slices so that the end of the stream and the deadline are both checked
      // again soon.
      if (auto event = next(50ms)) events.push_back(*event);
    }
    return events;
  }
  // The text of the failed event the session ended with; empty when it ended without one.
  std::string failureText() {
    std::string failure;
    for (const auto& event : untilEnd())
      if (const auto* failed = event.as<rfb::RFBEvent::Failed>()) failure = failed->error.description();
    // Covers events taken before this call, so a failure already drained by logs is still found,
    // and asking twice gives the same answer.
    for (const auto& event : seen)
      if (const auto* failed = event.as<rfb::RFBEvent::Failed>()) failure = failed->error.description();
    return failure;
  }
  // Takes in whatever the session has emitted so far.
  void takePending() {
    while (next(0ms)) {
    }
  }
  std::vector<std::string> logs() {
    takePending();
    std::vector<std::string> lines;
    for (const auto& event : seen)
      if (const auto* line = event.as<rfb::RFBEvent::Log>()) lines.push_back(line->text);
    return lines;
  }
  bool logged(std::string_view line) {
    for (const auto& l : logs())
      if (l == line) return true;
    return false;
  }
  // Takes nothing from the session, so it shows only events that were already collected.
  std::string seenText() const {
    std::string out;
    for (const auto& event : seen) out += "\n  " + rfb::describe(event);
    return out;
  }
  template <typename Case>
  int count() {
    takePending();
    int n = 0;
    for (const auto& event : seen) n += event.is<Case>();
    return n;
  }

  // The stream and the pool are declared before the session that uses them, so they are destroyed
  // after it.
  platform::IoPool pool{2};
  testing_support::ScriptedStream server;
  // Starts at 0 × 0 and is shared with the session, which gives it the size from ServerInit; tests
  // read the drawn pixels through this pointer.
  std::shared_ptr<rfb::Framebuffer> framebuffer = std::make_shared<rfb::Framebuffer>(0, 0);
  std::shared_ptr<rfb::VideoFrameSlot> video;
  std::shared_ptr<rfb::RFBSession> session;
  std::vector<rfb::RFBEvent> seen;
};

}  // namespace session_testing
