// The session's frame: run() from the source's start to the exit, the first failure, the
// watch for stalled clients, and the tasks the session starts and waits for at its end.

#include "server/screen_server.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "server/picture_mailbox.h"
#include "server/screen_server_error.h"
#include "server/serial_writer.h"
#include "server/video_encoder.h"

namespace server {

namespace asio = boost::asio;

namespace {

// After a picture's write failed, how long the client's end may take to show on the read
// side before the write's error counts as the session's failure: a client that resets the
// connection fails the write and the pending read at once, in either order.
constexpr std::chrono::milliseconds kWriteFailureGrace{1000};
// A write may take longer the more it carries: a megabit a second is the slowest path the
// flow control expects.
constexpr double kSlowestBytesPerSecond = 125'000;

constexpr std::string_view kStoppedSending = "The client stopped sending in the middle of a message";
constexpr std::string_view kStoppedReading = "The client stopped reading";
constexpr std::string_view kOutrunsTheDesktop = "The client sends input faster than the desktop takes it";

std::exception_ptr stalled(std::string_view text) {
  return std::make_exception_ptr(ScreenServerError::protocolError(std::string(text)));
}

bool isDisconnected(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const ScreenServerError& thrown) {
    return thrown.kind() == ScreenServerError::Case::disconnected;
  } catch (...) {
    return false;
  }
}

}  // namespace

ScreenServer::ScreenServer(std::shared_ptr<rfb::ByteStream> stream, std::shared_ptr<FrameSource> source,
                           std::shared_ptr<InputSink> input, std::shared_ptr<DesktopWatcher> watcher, std::string name,
                           bool allowsHEVC, platform::Clock clock, EncoderFactory encoderFactory,
                           platform::IoContext& context)
    : strand_(asio::make_strand(context)),
      stream_(std::move(stream)),
      source_(std::move(source)),
      input_(std::move(input)),
      watcher_(std::move(watcher)),
      name_(std::move(name)),
      clock_(std::move(clock)),
      encoderFactory_(encoderFactory ? std::move(encoderFactory) : VideoEncoder::factory()),
      writer_(std::make_shared<SerialWriter>(stream_, asio::make_strand(context))),
      hevcUnavailable_(!allowsHEVC),
      writeFailureTimer_(strand_),
      handshakeTimer_(strand_),
      refinementTimer_(strand_),
      stallTimer_(strand_) {}

ScreenServer::~ScreenServer() = default;

asio::awaitable<void> ScreenServer::run() {
  auto work = runHere();
  // A cancel of the task that awaits run() stops nothing: a session ends through its stream
  // alone, and its exit always runs to the end.
  auto unstoppable = asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable);
  co_await asio::co_spawn(strand_, std::move(work), std::move(unstoppable));
}

asio::awaitable<ScreenServer::Statistics> ScreenServer::statistics() {
  auto work = [](std::shared_ptr<ScreenServer> self) -> asio::awaitable<Statistics> { co_return self->statistics_; };
  auto copy = asio::co_spawn(strand_, work(shared_from_this()), asio::use_awaitable);
  co_return co_await std::move(copy);
}

asio::awaitable<void> ScreenServer::runHere() {
  auto self = shared_from_this();
  mailbox_ = std::make_shared<PictureMailbox>();
  std::exception_ptr ended;
  try {
    const std::weak_ptr<ScreenServer> weak = self;
    spawn(watchForStalls());
    // The source starts inside the handshake, once the client has finished its part.
    co_await handshake();
    spawn(frameTask());
    spawn(refinementTask());
    if (watcher_) {
      watcher_->start(
          [weak, strand = strand_](rfb::RFBCursor cursor) {
            asio::post(strand, [weak, cursor = std::move(cursor)]() mutable {
              if (const auto server = weak.lock()) server->cursorChanged(std::move(cursor));
            });
          },
          [weak, strand = strand_](rfb::VectorF point) {
            asio::post(strand, [weak, point] {
              if (const auto server = weak.lock()) server->pointerMoved(point);
            });
          },
          [weak, strand = strand_](std::string text) {
            asio::post(strand, [weak, text = std::move(text)]() mutable {
              if (const auto server = weak.lock()) server->clipboardChanged(std::move(text));
            });
          });
    }
    co_await serveMessages();
  } catch (...) {
    ended = std::current_exception();
  }
  // The first failure stays; the client's end is none.
  if (ended && !isDisconnected(ended) && !failure_) failure_ = ended;
  // The client's end also excuses a picture's write that failed just before it showed.
  pendingWriteFailure_ = nullptr;

  exitBegins();
  if (watcher_) watcher_->stop();
  mailbox_->finish();
  co_await source_->stop();
  stream_->close();
  // A write the stream holds after its close (a tunnel's, until the session goes) is left to
  // the writer: the session's tasks stop waiting for it, and the stream's end ends it.
  writer_->abandon(std::make_exception_ptr(ScreenServerError::disconnected()));
  co_await tasksEnded();
  place_.reset();
  if (failure_) std::rethrow_exception(failure_);
}

asio::awaitable<void> ScreenServer::startSource() {
  const std::weak_ptr<ScreenServer> weak = shared_from_this();
  auto onFrame = [mailbox = mailbox_](platform::video::Picture picture) { mailbox->put(std::move(picture)); };
  auto onFailure = [weak, strand = strand_](std::exception_ptr error) {
    asio::post(strand, [weak, error] {
      if (const auto server = weak.lock()) server->captureFailed(error);
    });
  };
  size_ = co_await source_->start(std::move(onFrame), std::move(onFailure));
}

void ScreenServer::exitBegins() {
  ending_ = true;
  // The frame task ends with the mailbox; the timers' tasks end at their next wake-up.
  refinementTimer_.cancel();
  stallTimer_.cancel();
  writeFailureTimer_.cancel();
  handshakeTimer_.cancel();
  if (watchingEnd_) endWatch_.emit(asio::cancellation_type::terminal);
}

void ScreenServer::record(std::exception_ptr error) {
  if (!error || failure_ || ending_) return;
  failure_ = std::move(error);
  // The message loop's pending read ends once the stream is closed, and so does a wait for
  // the desktop's room.
  stream_->close();
  std::exchange(roomOrEnd_, {}).resolve();
}

void ScreenServer::captureFailed(std::exception_ptr error) { record(std::move(error)); }

void ScreenServer::pictureWriteFailed(std::exception_ptr error) {
  if (failure_ || ending_ || pendingWriteFailure_) return;
  pendingWriteFailure_ = std::move(error);
  writeFailureTimer_.expires_after(kWriteFailureGrace);
  spawn([](std::shared_ptr<ScreenServer> self) -> asio::awaitable<void> {
    boost::system::error_code cancelled;
    co_await self->writeFailureTimer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (!cancelled && self->pendingWriteFailure_) self->record(std::exchange(self->pendingWriteFailure_, nullptr));
  }(shared_from_this()));
}

asio::awaitable<void> ScreenServer::send(platform::Bytes message) {
  // Nothing is written once the session is ending: the client has gone, or the first
  // failure closed the stream, whose writes may then wait long before they fail.
  if (ending_ || failure_) throw ScreenServerError::disconnected();
  if (unwrittenSends_.empty()) lastWrite_ = std::chrono::steady_clock::now();
  unwrittenSends_.push_back(message.size());
  try {
    co_await writer_->send(std::move(message));
  } catch (...) {
    // The writer's sends end in order.
    unwrittenSends_.pop_front();
    lastWrite_ = std::chrono::steady_clock::now();
    throw;
  }
  unwrittenSends_.pop_front();
  lastWrite_ = std::chrono::steady_clock::now();
}

asio::awaitable<void> ScreenServer::watchForStalls() {
  const auto tick = std::max<std::chrono::steady_clock::duration>(stallTimeout_ / 8, std::chrono::milliseconds(1));
  for (;;) {
    stallTimer_.expires_after(tick);
    boost::system::error_code cancelled;
    co_await stallTimer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (ending_) co_return;
    const auto delivery = co_await stream_->delivery();
    if (ending_) co_return;
    const auto now = std::chrono::steady_clock::now();
    if (readingMessage_ && now - lastRead_ >= stallTimeout_) {
      record(stalled(kStoppedSending));
      co_return;
    }
    // Held back with no read left beside the wait, the client is megabytes ahead of the
    // desktop: an hour of typing, say, which keeps its place all that time, and behind whose
    // unsent rest its own orderly end cannot arrive.
    if (roomOrEnd_ && !readingBeside_ && now - heldSince_ >= stallTimeout_) {
      record(stalled(kOutrunsTheDesktop));
      co_return;
    }
    if (delivery) {
      // What the client takes, not when the writes return, tells a slow reader from one that
      // stopped: a write to a client that reads a few kilobytes a second waits for minutes
      // while every byte of it arrives.
      if ((!delivery->waiting && unwrittenSends_.empty()) || delivery->taken != taken_) {
        taken_ = delivery->taken;
        takenSince_ = now;
      } else if (now - takenSince_ >= stallTimeout_) {
        record(stalled(kStoppedReading));
        co_return;
      }
    } else if (!unwrittenSends_.empty()) {
      const auto allowed = stallTimeout_ + platform::seconds(static_cast<double>(unwrittenSends_.front()) /
                                                             kSlowestBytesPerSecond);
      if (now - lastWrite_ >= allowed) {
        record(stalled(kStoppedReading));
        co_return;
      }
    }
  }
}

void ScreenServer::spawn(asio::awaitable<void> task, asio::cancellation_slot slot) {
  ++liveTasks_;
  asio::co_spawn(
      strand_,
      [](std::shared_ptr<ScreenServer> self, asio::awaitable<void> work) -> asio::awaitable<void> {
        try {
          co_await std::move(work);
        } catch (...) {
          // Each task records what it must itself; nothing else escapes.
        }
        if (--self->liveTasks_ == 0 && self->allTasksEnded_) std::exchange(self->allTasksEnded_, {}).resolve();
      }(shared_from_this(), std::move(task)),
      asio::bind_cancellation_slot(slot, asio::detached));
}

asio::awaitable<void> ScreenServer::tasksEnded() {
  if (liveTasks_ == 0) co_return;
  auto [wait, resolver] = platform::makeOneShot<void>();
  allTasksEnded_ = std::move(resolver);
  co_await wait.wait();
}

}  // namespace server
