#pragma once

// The RFB 3.8 server of one byte stream, speaking the system's own extensions: it captures
// the display through a FrameSource, sends it as H.264 or HEVC video rectangles paced by a
// FlowController, keeps the client's cursor, pointer and clipboard current through a
// DesktopWatcher, and injects the client's input through an InputSink.
//
// Every field is confined to the server's own strand. The message loop, the frame and
// refinement tasks, each encode and each task a callback starts run there, one piece at a
// time; callbacks from capture and from the watcher only fill the picture mailbox or post
// to the strand. The message loop hands its thread back after a batch of messages, so that
// a client that floods its socket takes no more than its turn of the pool. The owner is
// asked whether a place is free at the last step of the handshake at which the client's
// version can still be told why it is refused (a 3.8 client's security choice, an older
// client's version), the place is taken once the client has finished its handshake, the
// source starts only then, and the client has a few seconds for its part of it: a
// connection that stops anywhere in its handshake costs no more than its socket and holds
// no place. run() ends once the client's side ends, or at the first failure,
// and it returns only after everything it started has ended but the one write the stream
// may still hold, which the stream's end ends.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/bytes.h"
#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "platform/one_shot.h"
#include "rfb/byte_stream.h"
#include "rfb/encoding/video_codec.h"
#include "rfb/geometry.h"
#include "rfb/rfb_cursor.h"
#include "rfb/video_stream_options.h"
#include "server/desktop_watcher.h"
#include "server/flow_controller.h"
#include "server/frame_source.h"
#include "server/input_sink.h"
#include "server/picture_encoder.h"

namespace server {

class PictureMailbox;
class SerialWriter;

class ScreenServer : public std::enable_shared_from_this<ScreenServer> {
 public:
  struct Statistics {
    std::int64_t pictures = 0;  // video pictures sent
    std::int64_t keyframes = 0;  // of these, keyframes
    std::int64_t bitrate = FlowController::startingBitrate;  // the encoder bitrate last set
    friend bool operator==(const Statistics&, const Statistics&) = default;
  };

  // The largest clipboard text either side takes: the client's ClientCutText may hold this
  // many bytes, and the server's own texts stay below it, as the system's client refuses
  // this many.
  static constexpr std::uint32_t kClipboardLimit = 8'388'608;
  // How long a client may leave a message half sent, or the server's writes unread, before
  // the session ends with a protocol error.
  static constexpr std::chrono::milliseconds kDefaultStallTimeout{30'000};
  // How long the client may take over its part of the handshake, counted while the server
  // waits for it: a few round trips, which a client that means to be served takes at once.
  static constexpr std::chrono::milliseconds kDefaultHandshakeTimeout{5'000};
  // The message loop lets other work of the pool run after this many messages, or this long,
  // whichever comes first.
  static constexpr int kMessagesPerTurn = 256;
  static constexpr std::chrono::microseconds kTurn{1000};

  // What a session may take, once the client has finished its handshake: a hold kept until
  // run() ends, or no hold and the text the client is refused with.
  struct Admission {
    std::shared_ptr<void> hold;
    std::string refusal;
  };
  using Admit = std::function<boost::asio::awaitable<Admission>()>;
  // Whether a place is free now, asked where the client's version can still be told why it
  // is refused: empty, or the refusal's text.
  using Vacancy = std::function<std::string()>;

  // No input or output happens here. `watcher` may be null. `clock` gives the time of flow
  // control and refinement in seconds; the encoder factory is for tests.
  ScreenServer(std::shared_ptr<rfb::ByteStream> stream, std::shared_ptr<FrameSource> source,
               std::shared_ptr<InputSink> input, std::shared_ptr<DesktopWatcher> watcher, std::string name,
               bool allowsHEVC, platform::Clock clock = platform::uptime, EncoderFactory encoderFactory = {},
               platform::IoContext& context = platform::IoPool::shared().context());
  ~ScreenServer();
  ScreenServer(const ScreenServer&) = delete;
  ScreenServer& operator=(const ScreenServer&) = delete;

  // Await once. Returns when the client ended the session, or throws the first failure: a
  // ScreenServerError::protocolError, the source's error, an encoder error, or the stream's
  // write error. Either way the watcher and the source have been stopped, the stream closed
  // (never cancelled) and every task of the session has ended.
  boost::asio::awaitable<void> run();
  // A copy, taken on the server's strand.
  boost::asio::awaitable<Statistics> statistics();

  // For tests; call before run().
  void setStallTimeout(std::chrono::milliseconds timeout) { stallTimeout_ = timeout; }
  void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }
  // Call before run(); without it every client is admitted. An admission that throws, or
  // that finds no place left for a client whose vacancy was free a round trip before, ends
  // the session with its error or refusal, the client told nothing.
  void setAdmission(Admit admit, Vacancy vacancy = {}) {
    admit_ = std::move(admit);
    vacancy_ = std::move(vacancy);
  }

 private:
  // A FramebufferUpdate or cut text started by a watcher callback; only the newest of each
  // kind waits while one is being written.
  enum class Notice { cursor, pointer, clipboard };
  struct NoticeSlot {
    bool writing = false;
    std::optional<platform::Bytes> waiting;
    bool waitingIsUpdate = false;
  };

  boost::asio::awaitable<void> runHere();
  boost::asio::awaitable<void> startSource();
  void exitBegins();

  // The session (screen_server_session.cpp).
  boost::asio::awaitable<void> handshake();
  boost::asio::awaitable<void> askForPlace(int minor);
  boost::asio::awaitable<void> takePlace();
  boost::asio::awaitable<void> refuse(int minor, const std::string& text);
  void handshakeClockRuns();
  void handshakeClockStops();
  boost::asio::awaitable<void> takeTurn();
  boost::asio::awaitable<void> serveMessages();
  boost::asio::awaitable<void> setEncodings(std::span<const std::int32_t> encodings);
  boost::asio::awaitable<platform::Bytes> read(std::size_t count, bool insideMessage = true);
  boost::asio::awaitable<platform::Bytes> readLong(std::size_t count);
  boost::asio::awaitable<void> inputRoom();
  void readBeside();
  void watchForEnd();
  boost::asio::awaitable<void> besideReadDone();
  rfb::VectorF displayPoint(int x, int y) const;
  rfb::VectorF displayDistance(int dx, int dy) const;

  // The video pipeline (screen_server_pipeline.cpp).
  boost::asio::awaitable<void> frameTask();
  boost::asio::awaitable<void> refinementTask();
  void updateRequested(bool incremental);
  void pump();
  boost::asio::awaitable<void> encodeAndSend(platform::video::Picture picture, double shownAt, bool keyframe);
  std::shared_ptr<PictureEncoder> makeEncoder(int width, int height);
  boost::asio::awaitable<void> sendUpdate(platform::Bytes rectangle);
  boost::asio::awaitable<void> sendCursor(const rfb::RFBCursor& cursor);
  std::optional<platform::Bytes> cursorRectangle(const rfb::RFBCursor& cursor) const;
  std::optional<platform::Bytes> pointerRectangle(rfb::VectorF point) const;

  // The desktop's callbacks (screen_server_desktop.cpp).
  void cursorChanged(rfb::RFBCursor cursor);
  void pointerMoved(rfb::VectorF point);
  void clipboardChanged(std::string text);
  void notify(Notice kind, platform::Bytes message, bool isUpdate);
  boost::asio::awaitable<void> writeNotices(Notice kind, platform::Bytes message, bool isUpdate);

  // Failures, stalls and the session's tasks (screen_server.cpp).
  void record(std::exception_ptr error);
  void pictureWriteFailed(std::exception_ptr error);
  void captureFailed(std::exception_ptr error);
  boost::asio::awaitable<void> send(platform::Bytes message);
  boost::asio::awaitable<void> watchForStalls();
  void spawn(boost::asio::awaitable<void> task, boost::asio::cancellation_slot slot = {});
  boost::asio::awaitable<void> tasksEnded();

  platform::Strand strand_;
  const std::shared_ptr<rfb::ByteStream> stream_;
  const std::shared_ptr<FrameSource> source_;
  const std::shared_ptr<InputSink> input_;
  const std::shared_ptr<DesktopWatcher> watcher_;
  const std::string name_;
  const platform::Clock clock_;
  const EncoderFactory encoderFactory_;
  Admit admit_;
  Vacancy vacancy_;
  std::shared_ptr<void> place_;
  std::shared_ptr<SerialWriter> writer_;
  std::shared_ptr<PictureMailbox> mailbox_;

  platform::Bytes stash_;
  std::size_t stashStart_ = 0;
  // While the loop waits for the desktop's room, one read stays pending beside the wait
  // (until the stash holds kBesideReadLimit), so that the connection's end, a cancel or a
  // reset, ends the wait as it ends any read: a session held back behind a flood of typing
  // still ends when its owner cancels it.
  bool readingBeside_ = false;
  // Once the stash holds that much, the stream's end is watched instead, without reading:
  // until the room comes or the session ends.
  bool watchingEnd_ = false;
  boost::asio::cancellation_signal endWatch_;
  std::chrono::steady_clock::time_point heldSince_;
  bool streamEnded_ = false;
  platform::OneShotResolver<void> roomOrEnd_;
  platform::OneShotResolver<void> besideReadDone_;
  int messagesThisTurn_ = 0;
  std::chrono::steady_clock::time_point turnStart_;
  FlowController flow_;
  std::shared_ptr<PictureEncoder> encoder_;
  PixelSize size_;
  bool streaming_ = false;
  bool encoding_ = false;
  platform::video::Picture pending_;
  // When `pending_` came: a new picture's arrival, or when a refinement or a full request
  // put the last one back. Its presentation time.
  double pendingAt_ = 0;
  platform::video::Picture last_;
  double lastPictureAt_ = 0;
  int refinementsLeft_ = 0;
  bool needsKeyframe_ = true;
  rfb::RFBVideoCodec wantedCodec_ = rfb::RFBVideoCodec::h264;
  rfb::VideoStreamOptions captureOptions_;
  bool hevcUnavailable_;
  bool sendsCursor_ = false;
  bool sendsAlphaCursor_ = false;
  bool sendsPointer_ = false;
  bool clientIsThirtyTwoBit_ = true;
  std::optional<rfb::RFBCursor> cursor_;
  std::exception_ptr failure_;
  Statistics statistics_;

  // The end of the session: once the exit has begun, nothing new is encoded or recorded.
  bool ending_ = false;
  // A picture's write failed while the client's side still seemed open: it becomes the
  // session's failure unless the client's end follows within the grace time.
  std::exception_ptr pendingWriteFailure_;
  boost::asio::steady_timer writeFailureTimer_;
  std::array<NoticeSlot, 3> notices_;

  // The client's time left for its part of the handshake, spent only while the server
  // waits for the client; the clock runs since `handshakeClockSince_` when that is set.
  std::chrono::milliseconds handshakeTimeout_ = kDefaultHandshakeTimeout;
  std::chrono::steady_clock::duration handshakeTimeLeft_{};
  std::optional<std::chrono::steady_clock::time_point> handshakeClockSince_;
  boost::asio::steady_timer handshakeTimer_;

  // Stalls, on the steady clock.
  std::chrono::milliseconds stallTimeout_ = kDefaultStallTimeout;
  bool readingMessage_ = false;
  std::chrono::steady_clock::time_point lastRead_;
  std::deque<std::size_t> unwrittenSends_;  // bytes of each send not yet written, oldest first
  std::chrono::steady_clock::time_point lastWrite_;
  // What the stream last said the client had taken of the writes, and since when.
  std::optional<std::uint64_t> taken_;
  std::chrono::steady_clock::time_point takenSince_;

  boost::asio::steady_timer refinementTimer_;
  boost::asio::steady_timer stallTimer_;
  int liveTasks_ = 0;
  platform::OneShotResolver<void> allTasksEnded_;
};

}  // namespace server
