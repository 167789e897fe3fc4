#pragma once

// The viewer side of the system's RFB dialect: one session drives one RFB 3.3, 3.7 or 3.8
// connection over any ByteStream. It negotiates the version and the security type, reads
// ServerInit, then serves server messages until it is stopped or fails, keeping the
// framebuffer (and in high performance mode the video frame slot) current. It reports only
// through its event stream and never prints.
//
// One session task does all reading, decoding and every event, on a strand of its own; it
// writes its own messages itself when nothing else is in flight, and the outbound queue's
// drain task writes input on another strand; the public operations may be called from any
// thread. Each of the session's locks is held for one field access only.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/event_channel.h"
#include "platform/io_pool.h"
#include "rfb/byte_stream.h"
#include "rfb/pixel_format.h"
#include "rfb/rfb_credentials.h"
#include "rfb/rfb_event.h"
#include "rfb/rfb_picture_quality.h"
#include "rfb/rfb_traffic.h"
#include "rfb/scroll_phase.h"
#include "rfb/video_stream_options.h"

namespace rfb {

class Framebuffer;
class InflateStream;
class Outbound;
class RFBReader;
class VideoDecoder;
class VideoFrameSlot;
struct PendingRectangle;

class RFBSession : public std::enable_shared_from_this<RFBSession> {
 public:
  // Monotonic time in nanoseconds; decoding times and the video statistics read it.
  using NanosecondClock = std::function<std::uint64_t()>;

  // How long the server may send nothing while a message is only partly received before
  // the session gives up on it. Between messages a server may be silent for ever: a still
  // screen sends nothing.
  static constexpr std::chrono::milliseconds kDefaultStallTimeout{30'000};
  // The widest and tallest desktop accepted, at the start and in a size change.
  static constexpr int kLargestDesktop = 16'384;

  // No input or output happens before start(). `video` present selects high performance
  // (video) mode. The session's tasks run on `context`.
  RFBSession(std::shared_ptr<ByteStream> stream, std::shared_ptr<Framebuffer> framebuffer,
             RFBPictureQuality pictureQuality, std::shared_ptr<VideoFrameSlot> video, bool preferHEVC,
             std::optional<VideoStreamOptions> streamingOptions,
             platform::IoContext& context = platform::IoPool::shared().context());
  ~RFBSession();
  RFBSession(const RFBSession&) = delete;
  RFBSession& operator=(const RFBSession&) = delete;

  const std::shared_ptr<Framebuffer>& framebuffer() const { return framebuffer_; }
  // Single consumer; finished once, when the session has ended.
  platform::EventChannel<RFBEvent>& events() { return events_; }
  bool supportsPixelScroll() const;
  RFBTraffic traffic() const;

  // Starts the session task; any later call does nothing.
  void start(RFBCredentials credentials);
  // Ends the session without a failed event; any number of times, from any thread.
  void stop();

  // Input: dropped silently before ServerInit was accepted, after stop() and after the end.
  // Coordinates are framebuffer pixels, clamped to the framebuffer.
  void sendPointer(int x, int y, std::uint8_t buttons, bool release);
  // Sent only once the server has confirmed pixel scrolling.
  void sendPixelScroll(int x, int y, int dx, int dy, RFBScrollPhase phase);
  void sendKey(bool down, std::uint32_t keysym);
  // Releases `releasing`, presses Command with `keysym`, and presses `restoring` again.
  void sendCommandShortcut(std::uint32_t keysym, std::span<const std::uint32_t> releasing,
                           std::span<const std::uint32_t> restoring);
  void sendText(std::string_view text);
  void sendClipboard(std::string_view text);

  // For tests and tools; call before start().
  void setClock(NanosecondClock clock) { clock_ = std::move(clock); }
  void setStallTimeout(std::chrono::milliseconds timeout);

 private:
  struct VideoStatistics {
    std::uint64_t since = 0;
    int pictures = 0;
    std::uint64_t bytes = 0;
    std::uint64_t decodeNanoseconds = 0;
  };

  // The session task: everything below runs on strand_.
  static boost::asio::awaitable<void> begin(std::weak_ptr<RFBSession> session, RFBCredentials credentials);
  boost::asio::awaitable<void> run(RFBCredentials credentials);
  boost::asio::awaitable<void> handshake(const RFBCredentials& credentials);
  boost::asio::awaitable<void> serve();
  void finish(std::optional<RFBError> error);

  // Security negotiation and authentication.
  boost::asio::awaitable<std::uint8_t> chooseSecurity(const RFBCredentials& credentials);
  boost::asio::awaitable<void> authenticate(std::uint8_t type, const RFBCredentials& credentials);
  boost::asio::awaitable<void> expectSecurityResult(std::uint8_t type);

  // Framebuffer updates and cut text.
  boost::asio::awaitable<void> handleFramebufferUpdate();
  boost::asio::awaitable<PendingRectangle> readRectangle(int x, int y, int width, int height, std::int32_t encoding);
  boost::asio::awaitable<void> handleCutText();
  boost::asio::awaitable<RFBCursor> readCursor(int hotspotX, int hotspotY, int width, int height);
  boost::asio::awaitable<RFBCursor> readAlphaCursor(int hotspotX, int hotspotY, int width, int height);
  void apply(std::vector<PendingRectangle>& rectangles);
  void applyZlib(const PendingRectangle& rectangle);
  void applyZRLE(const PendingRectangle& rectangle);
  bool applyVideo(const PendingRectangle& rectangle);
  void noteVideo(std::uint64_t bytes, std::uint64_t decodeNanoseconds);
  void stopAskingForHEVCAfterRepeatedFailures();
  platform::Bytes updateRequest(int width, int height);
  // Rows of the banded full refresh that starts at `row`.
  std::int64_t refreshBand(std::int64_t width, std::int64_t height, std::int64_t row) const;

  // Every write of the session task waits for the queue and is preceded by a cancellation
  // check.
  boost::asio::awaitable<void> send(platform::Bytes data);
  void checkCancelled() const;
  void log(std::string text);
  void emit(RFBEvent::Value event);
  bool inputOpen() const;
  void submitInput(platform::Bytes message);
  std::pair<int, int> clampToFramebuffer(int x, int y) const;
  std::uint64_t now() const { return clock_(); }

  platform::Strand strand_;
  std::shared_ptr<ByteStream> stream_;
  std::shared_ptr<Framebuffer> framebuffer_;
  std::shared_ptr<VideoFrameSlot> video_;
  platform::EventChannel<RFBEvent> events_;
  std::shared_ptr<Outbound> outbound_;
  const PixelFormat format_;
  NanosecondClock clock_;

  mutable std::mutex stateLock_;
  bool started_ = false;
  bool userStopped_ = false;
  bool acceptsInput_ = false;
  std::atomic<bool> cancelled_{false};

  // Session task only.
  std::shared_ptr<RFBReader> reader_;
  int spokenMinor_ = 8;
  std::unique_ptr<InflateStream> zrleStream_;
  std::unique_ptr<InflateStream> zlibStream_;
  std::optional<int> refreshRow_;
  bool hasLoggedPixelRectangle_ = false;
  std::unique_ptr<VideoDecoder> decoder_;
  std::vector<std::int32_t> videoEncodings_;
  int hevcFailures_ = 0;
  bool needsKeyframe_ = true;
  VideoStatistics videoStatistics_;

  mutable std::mutex trafficLock_;
  RFBTraffic trafficTotals_;
  bool pixelScrollConfirmed_ = false;
};

}  // namespace rfb
