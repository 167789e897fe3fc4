#pragma once

// Stand-ins for the screen server's collaborators that tests drive by hand and that record
// what the server did to them: a frame source whose pictures the test delivers, an input
// sink and a desktop watcher that record, scripted encoders, and a stream wrapper that
// notes its close. Every fake may share one journal, so that a test can check the order in
// which the server treated them.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rfb/byte_stream.h"
#include "server/desktop_watcher.h"
#include "server/frame_source.h"
#include "server/input_sink.h"
#include "server/picture_encoder.h"

namespace testing_support {

// Lines in the order they were written, from any thread.
class Journal {
 public:
  void write(std::string line);
  std::vector<std::string> lines() const;
  // Waits until a line equal to `line` is there.
  bool waitFor(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// A source whose pictures and failures come when the test says; PlainFrameSource hides its
// configure().
class ScriptedFrameSource : public server::ConfigurableFrameSource {
 public:
  explicit ScriptedFrameSource(server::PixelSize size, std::shared_ptr<Journal> journal = nullptr);

  rfb::RectF displayBounds() const override;
  boost::asio::awaitable<server::PixelSize> start(OnFrame onFrame, OnFailure onFailure) override;
  boost::asio::awaitable<void> stop() override;
  boost::asio::awaitable<void> configure(rfb::VideoStreamOptions options) override;

  void setBounds(rfb::RectF bounds);
  void failStart(std::exception_ptr error) { startError_ = std::move(error); }
  void failConfigure(std::exception_ptr error);
  // From the test's thread, as capture would from its own.
  void deliver(platform::video::Picture picture);
  void reportFailure(std::exception_ptr error);

  bool started() const;
  bool stopped() const;
  std::vector<rfb::VideoStreamOptions> configured() const;

 private:
  const server::PixelSize size_;
  const std::shared_ptr<Journal> journal_;
  std::exception_ptr startError_;
  mutable std::mutex mutex_;
  rfb::RectF bounds_;
  OnFrame onFrame_;
  OnFailure onFailure_;
  bool started_ = false;
  bool stopped_ = false;
  std::exception_ptr configureError_;
  std::vector<rfb::VideoStreamOptions> configured_;
};

// Passes a ScriptedFrameSource on as a source that cannot be configured.
class PlainFrameSource : public server::FrameSource {
 public:
  explicit PlainFrameSource(std::shared_ptr<ScriptedFrameSource> inner) : inner_(std::move(inner)) {}
  rfb::RectF displayBounds() const override { return inner_->displayBounds(); }
  boost::asio::awaitable<server::PixelSize> start(OnFrame onFrame, OnFailure onFailure) override {
    return inner_->start(std::move(onFrame), std::move(onFailure));
  }
  boost::asio::awaitable<void> stop() override { return inner_->stop(); }

 private:
  std::shared_ptr<ScriptedFrameSource> inner_;
};

class RecordingInputSink : public server::InputSink {
 public:
  void pointer(rfb::VectorF at, std::uint8_t buttons) override;
  void scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) override;
  void key(std::uint32_t keysym, bool down) override;
  void setClipboard(std::string text) override;
  // No room while held.
  bool hasRoom() override;
  // At once, unless the test holds it.
  boost::asio::awaitable<void> ready() override;

  // ready() waits from now on until released.
  void holdReady();
  void releaseReady();
  // Waits until the server awaits a held ready().
  bool waitUntilAwaitingReady(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // "pointer 10,20 1", "scroll 1,2 by -1,3 changed", "key 0x61 down", "clipboard <size> <text>".
  std::vector<std::string> calls() const;
  std::vector<std::string> clipboards() const;
  bool waitForCalls(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  void add(std::string call);
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> calls_;
  std::vector<std::string> clipboards_;
  bool holdingReady_ = false;
  std::vector<std::function<void()>> heldReady_;
};

class RecordingWatcher : public server::DesktopWatcher {
 public:
  explicit RecordingWatcher(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}
  void start(OnCursor onCursor, OnPointer onPointer, OnClipboard onClipboard) override;
  void stop() override;

  // From the test's thread; false when the server has not started the watcher (or stopped it).
  bool cursor(rfb::RFBCursor cursor);
  bool pointer(rfb::VectorF point);
  bool clipboard(std::string text);
  bool waitUntilStarted(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  const std::shared_ptr<Journal> journal_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  OnCursor onCursor_;
  OnPointer onPointer_;
  OnClipboard onClipboard_;
};

// Encoders that give one small picture per encode unless told otherwise, made by a factory
// that records what was asked of it.
class ScriptedEncoders {
 public:
  enum class Outcome { picture, noOutput, encodeFailed };
  struct Encode {
    server::EncoderSettings settings;
    platform::video::Picture picture;
    bool forcedKeyframe = false;
    double shownAt = 0;
  };

  explicit ScriptedEncoders(std::shared_ptr<Journal> journal = nullptr) : journal_(std::move(journal)) {}

  server::EncoderFactory factory();

  // HEVC encoders cannot be made (as on a machine without a hardware encoder).
  void refuseHEVC() { refuseHEVC_ = true; }
  void refuseAll(std::int32_t status) { refuseAllStatus_ = status; }
  // The next encodes end so, in order; afterwards pictures again.
  void script(std::vector<Outcome> outcomes);
  // Encodes wait until released (or until the test ends).
  void hold();
  void release();
  // Each picture's data: this many bytes.
  void setPictureBytes(std::size_t bytes);

  std::vector<server::EncoderSettings> made() const;
  std::vector<Encode> encodes() const;
  std::vector<std::int64_t> bitrates() const;
  std::size_t heldEncodes() const;
  bool waitForEncodes(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  class Encoder;
  friend class Encoder;

  const std::shared_ptr<Journal> journal_;
  bool refuseHEVC_ = false;
  std::optional<std::int32_t> refuseAllStatus_;
  std::size_t pictureBytes_ = 16;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Outcome> outcomes_;
  bool holding_ = false;
  std::vector<std::function<void()>> held_;
  std::vector<server::EncoderSettings> made_;
  std::vector<Encode> encodes_;
  std::vector<std::int64_t> bitrates_;
};

// A stream that notes "stream.close" in the journal, and "stream.write after close" for
// each write that comes later, and passes everything on.
class JournalingStream : public rfb::ByteStream {
 public:
  JournalingStream(std::shared_ptr<rfb::ByteStream> inner, std::shared_ptr<Journal> journal)
      : inner_(std::move(inner)), journal_(std::move(journal)) {}
  boost::asio::awaitable<platform::Bytes> read(std::size_t maxLength) override { return inner_->read(maxLength); }
  boost::asio::awaitable<void> write(platform::Bytes data) override {
    if (closed_) journal_->write("stream.write after close");
    return inner_->write(std::move(data));
  }
  void close() override {
    journal_->write("stream.close");
    closed_ = true;
    inner_->close();
  }
  boost::asio::awaitable<std::optional<Delivery>> delivery() override { return inner_->delivery(); }
  boost::asio::awaitable<void> ended() override { return inner_->ended(); }

 private:
  std::shared_ptr<rfb::ByteStream> inner_;
  std::shared_ptr<Journal> journal_;
  std::atomic<bool> closed_ = false;
};

}  // namespace testing_support
