// The screen server as a program, over TCP: the system's own client decodes what it sends
// and converges on the source's picture once the screen is still; the saved video stream
// passes FFmpeg's decoder; viewers that do not speak the system's video are refused
// without being left hanging, and the system's client beyond the sessions is told why.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <sys/wait.h>

#include "platform/io_pool.h"
#include "rfb/big_endian.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_messages.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb/video_frame_slot.h"
#include "server/screen_server.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/picture_fidelity.h"
#include "support/program_paths.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"
#include "synthetic_frame_source.h"
#include "integration/server/served_screen.h"
#include "integration/server/server_stream.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using testing_support::ServedScreen;
using namespace testing_support::server_stream;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr int kPictures = 12;

TEST(ScreenServerTcp, TheOwnClientDecodesEveryPictureAndTheStreamIsSoundH264) {
  // Slow enough that no picture overtakes one still being encoded on a busy machine: an
  // overtaken picture counts as congestion and the lowered bitrate would blur the refinements.
  ServedScreen served({"--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--rate", "10",
                       "--pictures", std::to_string(kPictures)});
  platform::IoPool pool(2);
  auto connect = rfb::TCPByteStream::connect(pool.makeStrand(), "127.0.0.1", served.port());
  auto tcp = boost::asio::co_spawn(pool.context(), std::move(connect), boost::asio::use_future).get();
  auto stream = std::make_shared<RecordingStream>(tcp);
  auto slot = std::make_shared<rfb::VideoFrameSlot>();
  auto session = std::make_shared<rfb::RFBSession>(stream, std::make_shared<rfb::Framebuffer>(0, 0),
                                                   rfb::RFBPictureQuality::standard, slot, false,
                                                   rfb::VideoStreamOptions{}, pool.context());
  session->start(rfb::RFBCredentials({}, {}, true, std::nullopt));

  // The moving pictures, then the three refinements of the still one, then quiet.
  int updated = 0;
  bool ready = false;
  for (;;) {
    auto event = session->events().waitNext(updated >= kPictures ? 1500ms : 20s);
    if (!event) break;
    ASSERT_FALSE(event->is<rfb::RFBEvent::Failed>()) << rfb::describe(*event);
    if (event->is<rfb::RFBEvent::Ready>()) ready = true;
    if (event->is<rfb::RFBEvent::Updated>()) ++updated;
  }
  ASSERT_TRUE(ready);
  const auto latest = slot->latest();
  session->stop();
  ASSERT_TRUE(latest);

  const auto updates = updatesOf(stream->received());
  ASSERT_GE(updates.size(), 3u);
  ASSERT_EQ(updates[0].size(), 1u);
  EXPECT_EQ(updates[0][0].encoding, rfb::RFBEncoding::zezudazudoPixelScroll) << "QVSC first";
  std::vector<const Rectangle*> pictures;
  for (const auto& update : updates) {
    ASSERT_EQ(update.size(), 1u) << "one rectangle an update";
    if (update[0].encoding == rfb::RFBEncoding::zezudazudoH264) pictures.push_back(&update[0]);
  }
  ASSERT_GE(pictures.size(), 4u);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    EXPECT_EQ(pictures[i]->keyframe, i == 0) << "picture " << i;
    EXPECT_EQ(pictures[i]->width, kWidth);
    EXPECT_EQ(pictures[i]->height, kHeight);
  }
  EXPECT_EQ(latest->number, pictures.size()) << "every picture went into the slot";

  // The last pictures are the three refinements of the still screen, the source's last.
  server::SyntheticFrameSource::Options options;
  options.scene = {kWidth, kHeight, false};
  const server::SyntheticFrameSource source(options);
  const auto still = source.picture(kPictures - 1, {kWidth, kHeight});
  const double psnr = testing_support::lumaPSNR(*latest->frame, *still);
  EXPECT_GE(psnr, 35.0);
  RecordProperty("psnr", std::to_string(psnr));

  const auto file = served.directory().file("stream.h264");
  writeAnnexB(file, pictures);
  EXPECT_EQ(decoderComplaints(file), "");
  EXPECT_EQ(probedStream(file), "h264," + std::to_string(kWidth) + "," + std::to_string(kHeight) + ",0\n");
  // The colours as the pictures were converted, so that every decoder turns them back alike.
  const auto colours = output({"ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                               "stream=color_range,color_space,color_transfer,color_primaries", "-of", "csv=p=0",
                               file},
                              file + ".colours");
  EXPECT_EQ(colours.second, "tv,bt709,bt709,bt709\n");
  const auto frames = output({"ffprobe", "-v", "error", "-show_entries", "frame=key_frame,pict_type", "-of",
                              "csv=p=0", file},
                             file + ".frames");
  // Each frame's line, without the side data ffprobe lists after a keyframe.
  std::string types;
  const std::regex frame("^([01]),([IPB])", std::regex::multiline);
  for (auto it = std::sregex_iterator(frames.second.begin(), frames.second.end(), frame); it != std::sregex_iterator();
       ++it) {
    types += (*it)[1].str() + (*it)[2].str() + " ";
  }
  std::string expected = "1I ";
  for (std::size_t i = 1; i < pictures.size(); ++i) expected += "0P ";
  EXPECT_EQ(types, expected) << frames.second;

  EXPECT_TRUE(served.waitForLog("session 1 ended")) << served.log();
  EXPECT_EQ(served.stop(), 0);
}

// The system's own client beyond the sessions at once is told why in its SecurityResult,
// and the session it waited beside is not touched.
TEST(ScreenServerTcp, TheOwnClientBeyondTheSessionsIsToldWhy) {
  ServedScreen served({"--size", "320x240", "--sessions", "1"});
  platform::IoPool pool(2);
  auto open = [&] {
    auto connect = rfb::TCPByteStream::connect(pool.makeStrand(), "127.0.0.1", served.port());
    auto tcp = boost::asio::co_spawn(pool.context(), std::move(connect), boost::asio::use_future).get();
    auto session = std::make_shared<rfb::RFBSession>(tcp, std::make_shared<rfb::Framebuffer>(0, 0),
                                                     rfb::RFBPictureQuality::standard,
                                                     std::make_shared<rfb::VideoFrameSlot>(), false,
                                                     rfb::VideoStreamOptions{}, pool.context());
    session->start(rfb::RFBCredentials({}, {}, true, std::nullopt));
    return session;
  };
  // The first event of either kind that ends the wait: ready, or failed.
  auto outcome = [](rfb::RFBSession& session) -> std::string {
    while (auto event = session.events().waitNext(20s)) {
      if (event->is<rfb::RFBEvent::Ready>()) return "ready";
      if (const auto* failed = event->as<rfb::RFBEvent::Failed>()) return failed->error.text();
    }
    return "(no event)";
  };
  const auto first = open();
  ASSERT_EQ(outcome(*first), "ready");
  const auto second = open();
  EXPECT_EQ(outcome(*second), "This screen server serves at most 1 session at once");
  EXPECT_TRUE(served.waitForLog("session 2 failed: This screen server serves at most 1 session at once"))
      << served.log();
  EXPECT_EQ(served.log().find("session 1 ended"), std::string::npos) << served.log();
  second->stop();
  first->stop();
  EXPECT_EQ(served.stop(), 0);
}

// Clients that break the protocol end their own sessions with the reason in the log, the
// server's memory untouched by what a message only announces, and the next client is served.
TEST(ScreenServerTcp, HostileClientsEndTheirSessionsWithAClearError) {
  ServedScreen served({"--size", "320x240", "--stall-timeout", "2"});
  Bytes hugeText{6, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF};
  hugeText.insert(hugeText.end(), 1000, 'x');
  // 65,535 entries announced, one sent; the client then waits with its side open.
  const Bytes manyEncodings{2, 0, 0xFF, 0xFF, 0x51, 0x56, 0x48, 0x32};
  const struct {
    const char* name;
    Bytes bytes;
    const char* logged;
  } cases[] = {
      {"garbage", platform::toBytes("GET / HTTP/1.1\r\nHost: x\r\n\r\n"), "failed: Unknown client message 71"},
      {"a cut text of 4 GiB", hugeText, "failed: Clipboard of 4294967295 bytes"},
      {"a SetEncodings of 65,535 with the entries missing", manyEncodings,
       "failed: The client stopped sending in the middle of a message"},
  };
  const long before = served.residentKiB();
  int session = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    boost::asio::io_context context;
    boost::asio::ip::tcp::socket socket(context);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), served.port()});
    const Bytes handshake = platform::toBytes("RFB 003.008\n\x01\x01");
    boost::asio::write(socket, boost::asio::buffer(handshake));
    boost::asio::write(socket, boost::asio::buffer(test.bytes));
    // The server closes: the client reads ServerInit and whatever follows, then the end.
    Bytes sink(65536);
    boost::system::error_code error;
    while (!error) socket.read_some(boost::asio::buffer(sink), error);
    EXPECT_EQ(error, boost::asio::error::eof);
    EXPECT_TRUE(served.waitForLog("session " + std::to_string(++session) + " " + test.logged)) << served.log();
  }
  EXPECT_LT(served.residentKiB() - before, 64 * 1024) << "KiB more after the hostile clients";
  EXPECT_EQ(served.stop(), 0);
}

// A client that keeps asking for pictures but reads none: once the socket's buffers are
// full the server's writes stand still, and the session ends with its reason while the
// server holds no more than the pictures under way.
TEST(ScreenServerTcp, AClientThatAsksButNeverReadsEndsItsSession) {
  // Under the address sanitizer, freed pictures wait in its quarantine (256 MB unless told
  // otherwise), which would be counted here as memory the server holds.
  const char* given = std::getenv("ASAN_OPTIONS");
  const std::string options = std::string(given ? given : "") + (given && *given ? ":" : "") + "quarantine_size_mb=8";
  ::setenv("ASAN_OPTIONS", options.c_str(), 1);
  ServedScreen served({"--size", "1280x720", "--grainy", "--rate", "60", "--stall-timeout", "2"});
  const long before = served.residentKiB();
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.open(boost::asio::ip::tcp::v4());
  socket.set_option(boost::asio::socket_base::receive_buffer_size(4096));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), served.port()});
  Bytes hello = platform::toBytes("RFB 003.008\n\x01\x01");
  const std::vector<std::int32_t> encodings{rfb::RFBEncoding::zezudazudoH264};
  platform::append(hello, rfb::RFBMessages::setEncodings(encodings));
  boost::asio::write(socket, boost::asio::buffer(hello));
  // Full requests: each asks for a keyframe, so the buffers fill soonest.
  const Bytes request = rfb::RFBMessages::framebufferUpdateRequest(false, 0, 0, 1280, 720);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  bool ended = false;
  long peak = 0;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    boost::system::error_code error;
    boost::asio::write(socket, boost::asio::buffer(request), error);
    ended = error || served.log().find("session 1 failed") != std::string::npos;
    peak = std::max(peak, served.residentKiB());
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served.waitForLog("session 1 failed: The client stopped reading")) << served.log();
  EXPECT_LT(peak - before, 64 * 1024) << "KiB more at the most while the client read nothing";
  RecordProperty("peakKiB", std::to_string(peak - before));
  EXPECT_EQ(served.stop(), 0);
}

// A client that reads steadily at 50 KB/s, far below what the server would send, is served
// for as long as it reads: its writes wait for minutes, its socket's window stays shut most
// of the time, and yet every few seconds it takes more. Once it stops reading, asking on
// all the same, its session ends with the reason after the stall time-out.
TEST(ScreenServerTcp, AClientThatReadsSlowlyIsServedUntilItStops) {
  constexpr int kStallSeconds = 6;
  ServedScreen served({"--size", "1280x720", "--grainy", "--rate", "30", "--stall-timeout",
                       std::to_string(kStallSeconds)});
  boost::asio::io_context context;
  boost::asio::ip::tcp::socket socket(context);
  socket.open(boost::asio::ip::tcp::v4());
  // A window that never holds one of the server's segments whole: the kernel then counts
  // the shut window from its first probe on, progress or not, which a TCP user time-out
  // would take for a client gone.
  socket.set_option(boost::asio::socket_base::receive_buffer_size(32'768));
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), served.port()});
  Bytes hello = platform::toBytes("RFB 003.008\n\x01\x01");
  const std::vector<std::int32_t> encodings{rfb::RFBEncoding::zezudazudoH264};
  platform::append(hello, rfb::RFBMessages::setEncodings(encodings));
  platform::append(hello, rfb::RFBMessages::framebufferUpdateRequest(false, 0, 0, 1280, 720));
  boost::asio::write(socket, boost::asio::buffer(hello));
  socket.non_blocking(true);
  const Bytes request = rfb::RFBMessages::framebufferUpdateRequest(true, 0, 0, 1280, 720);
  // Reads at `rate` bytes a second for `seconds`, asking every 50 ms; false once the
  // connection has ended.
  std::size_t received = 0;
  auto play = [&](double rate, std::chrono::seconds seconds) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t before = received;
    Bytes sink(65536);
    while (std::chrono::steady_clock::now() - start < seconds) {
      const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      const auto due = before + static_cast<std::size_t>(rate * elapsed);
      boost::system::error_code error;
      if (due > received) {
        received += socket.read_some(boost::asio::buffer(sink.data(), std::min(sink.size(), due - received)), error);
        if (error && error != boost::asio::error::would_block) return false;
      }
      boost::asio::write(socket, boost::asio::buffer(request), error);
      if (error && error != boost::asio::error::would_block) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  };
  EXPECT_TRUE(play(50'000, std::chrono::seconds(3 * kStallSeconds))) << served.log();
  EXPECT_EQ(served.log().find("session 1 failed"), std::string::npos) << served.log();
  EXPECT_EQ(served.log().find("session 1 ended"), std::string::npos) << served.log();
  RecordProperty("receivedBytes", std::to_string(received));
  play(0, std::chrono::seconds(kStallSeconds + 10));
  EXPECT_TRUE(served.waitForLog("session 1 failed: The client stopped reading", 1s)) << served.log();
  EXPECT_EQ(served.stop(), 0);
}

// The program serves without authentication, so it refuses to listen anywhere but on a
// loopback address, and says why.
TEST(ScreenServerTcp, OnlyLoopbackAddressesAreListenedOn) {
  const testing_support::TempDir directory;
  const struct {
    const char* listen;
    const char* said;
  } cases[] = {
      {"0.0.0.0:5900", "listens on loopback addresses only; 0.0.0.0 is not one"},
      {"[::]:0", "listens on loopback addresses only; :: is not one"},
      {"localhost:5900", "is not ADDRESS:PORT"},
      {"127.0.0.1:65536", "is not ADDRESS:PORT"},
  };
  int number = 0;
  for (const auto& test : cases) {
    SCOPED_TRACE(test.listen);
    const auto refused = output({testing_support::besideThisProgram(SCREEN_SERVER), "--listen", test.listen},
                                directory.file("refused-" + std::to_string(++number) + ".log"));
    EXPECT_TRUE(WIFEXITED(refused.first) && WEXITSTATUS(refused.first) == 2) << "status " << refused.first;
    EXPECT_NE(refused.second.find(test.said), std::string::npos) << refused.second;
    EXPECT_EQ(refused.second.find("listening"), std::string::npos) << refused.second;
  }
}

// A viewer that announces none of the system's video is refused once it has asked for its
// encodings; those that speak 3.3 get its own negotiation first.
TEST(ScreenServerTcp, ViewersWithoutTheSystemsVideoAreRefusedAndEnd) {
  ServedScreen served({"--size", "640x480"});
  const auto refusal = "failed: The client cannot take Zezudazudo H.264";

  const auto snapshot = served.directory().file("snapshot.jpg");
  const auto shot = output({"vncsnapshot", "-quiet", "127.0.0.1::" + std::to_string(served.port()), snapshot},
                           snapshot + ".log", 30s);
  EXPECT_NE(shot.first, -1) << "vncsnapshot ended by itself: " << shot.second;
  EXPECT_TRUE(served.waitForLog("session 1 " + std::string(refusal))) << served.log();

  if (!testing_support::XvfbDisplay::available() || !testing_support::haveProgram("gvncviewer")) {
    GTEST_SKIP() << "no Xvfb or gvncviewer";
  }
  testing_support::XvfbDisplay display("1024x768x24");
  const auto viewerLog = served.directory().file("gvncviewer.log");
  testing_support::ChildProcess viewer(
      {"env", "DISPLAY=" + display.name(), "gvncviewer", "127.0.0.1:" + std::to_string(served.port() - 5900)},
      viewerLog);
  EXPECT_TRUE(served.waitForLog("session 2 " + std::string(refusal))) << served.log();
  EXPECT_NE(viewer.wait(20s), -1) << "gvncviewer ended by itself: " << readFile(viewerLog);
  EXPECT_EQ(served.stop(), 0);
}

}  // namespace
