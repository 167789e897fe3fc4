/*
 * The fakes record the server's calls under their own mutex and let the test read copies of the
 * record or, in several of them, wait for it to grow. Where the test acts on the server, the
 * stored callback is copied out under the lock and called after unlocking, so it may call back
 * into the fake. Held calls park a resolver in a list that the release empties. A journal shared
 * between fakes gives one order across them, while each fake's own record only orders its own
 * calls.
 */
#include "support/server_fakes.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "platform/one_shot.h"
#include "server/video_encoder_error.h"

namespace testing_support {

namespace {

// %g drops trailing zeros and keeps six significant digits: 10.0 gives "10", 0.5 gives "0.5" and
// 1234567 gives "1.23457e+06". Expected strings in tests must follow that.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

std::string point(rfb::VectorF p) { return number(p.x) + "," + number(p.y); }

// The switch has no default, so a compiler can warn about a phase that is not listed; the last
// return serves values outside the enumeration.
const char* phaseName(rfb::RFBScrollPhase phase) {
  switch (phase) {
    case rfb::RFBScrollPhase::began: return "began";
    case rfb::RFBScrollPhase::changed: return "changed";
    case rfb::RFBScrollPhase::ended: return "ended";
    case rfb::RFBScrollPhase::momentumBegan: return "momentumBegan";
    case rfb::RFBScrollPhase::momentum: return "momentum";
    case rfb::RFBScrollPhase::momentumEnded: return "momentumEnded";
  }
  return "?";
}

}  // namespace

void Journal::write(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
  changed_.notify_all();
}

std::vector<std::string> Journal::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Lines are never removed, so a line written before the call satisfies the wait at once, and a
// second equal line cannot be told from the first.
bool Journal::waitFor(const std::string& line, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
}

// The bounds start at the origin with the picture's size, so one unit of the display equals one
// pixel until setBounds changes them.
ScriptedFrameSource::ScriptedFrameSource(server::PixelSize size, std::shared_ptr<Journal> journal)
    : size_(size), journal_(std::move(journal)), bounds_{0, 0, static_cast<double>(size.width), static_cast<double>(size.height)} {}

rfb::RectF ScriptedFrameSource::displayBounds() const {
  std::lock_guard lock(mutex_);
  return bounds_;
}

void ScriptedFrameSource::setBounds(rfb::RectF bounds) {
  std::lock_guard lock(mutex_);
  bounds_ = bounds;
}

boost::asio::awaitable<server::PixelSize> ScriptedFrameSource::start(OnFrame onFrame, OnFailure onFailure) {
  if (journal_) journal_->write("source.start");
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    onFrame_ = std::move(onFrame);
    onFailure_ = std::move(onFailure);
  }
  // The callbacks are stored before this throws, so after a failed start started() is true and
  // deliver still reaches the server. failStart has to be called before the server starts the
  // source, as this field is not under the mutex.
  if (startError_) std::rethrow_exception(startError_);
  co_return size_;
}

boost::asio::awaitable<void> ScriptedFrameSource::stop() {
  if (journal_) journal_->write("source.stop");
  std::lock_guard lock(mutex_);
  stopped_ = true;
  // Pictures delivered from now on are dropped, while reportFailure still reaches the server after
  // a stop.
  onFrame_ = nullptr;
  co_return;
}

void ScriptedFrameSource::failConfigure(std::exception_ptr error) {
  std::lock_guard lock(mutex_);
  configureError_ = std::move(error);
}

// The options are recorded even when the call then fails. The error stays in force for later calls
// until failConfigure replaces it; a null one lets configure succeed again.
boost::asio::awaitable<void> ScriptedFrameSource::configure(rfb::VideoStreamOptions options) {
  std::exception_ptr error;
  {
    std::lock_guard lock(mutex_);
    configured_.push_back(options);
    error = configureError_;
  }
  if (journal_) journal_->write("source.configure");
  if (error) std::rethrow_exception(error);
  co_return;
}

void ScriptedFrameSource::deliver(platform::video::Picture picture) {
  OnFrame onFrame;
  {
    std::lock_guard lock(mutex_);
    // A callback copied here can still run after a stop on another thread, as a late picture from
    // a real capture would. Before the start the copy is empty and the picture is dropped.
    onFrame = onFrame_;
  }
  if (onFrame) onFrame(std::move(picture));
}

void ScriptedFrameSource::reportFailure(std::exception_ptr error) {
  OnFailure onFailure;
  {
    std::lock_guard lock(mutex_);
    onFailure = onFailure_;
  }
  if (onFailure) onFailure(std::move(error));
}

bool ScriptedFrameSource::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool ScriptedFrameSource::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

std::vector<rfb::VideoStreamOptions> ScriptedFrameSource::configured() const {
  std::lock_guard lock(mutex_);
  return configured_;
}

void RecordingInputSink::add(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
  changed_.notify_all();
}

void RecordingInputSink::pointer(rfb::VectorF at, std::uint8_t buttons) {
  // The buttons are promoted to int, so they print as a decimal number and not as a character.
  add("pointer " + point(at) + " " + std::to_string(buttons));
}

void RecordingInputSink::scroll(rfb::VectorF at, rfb::VectorF by, rfb::RFBScrollPhase phase) {
  add("scroll " + point(at) + " by " + point(by) + " " + phaseName(phase));
}

void RecordingInputSink::key(std::uint32_t keysym, bool down) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", keysym);
  add(std::string("key ") + hex + (down ? " down" : " up"));
}

// The text is stored before add wakes the waiters, so a test that has seen the call through
// waitForCalls also finds the text in clipboards. The two steps lock separately because add takes
// the same non-recursive mutex. The call line carries only the size in bytes: "hello" is recorded
// as "clipboard 5".
void RecordingInputSink::setClipboard(std::string text) {
  {
    std::lock_guard lock(mutex_);
    clipboards_.push_back(text);
  }
  add("clipboard " + std::to_string(text.size()));
}

bool RecordingInputSink::hasRoom() {
  std::lock_guard lock(mutex_);
  return !holdingReady_;
}

boost::asio::awaitable<void> RecordingInputSink::ready() {
  auto [waiter, resolver] = platform::makeOneShot<void>();
  bool held = false;
  {
    std::lock_guard lock(mutex_);
    // The resolver is put in the list under the same lock that reads the flag, so a release that
    // comes before the wait below still finds it.
    if (holdingReady_) {
      held = true;
      heldReady_.push_back([resolver] { resolver.resolve(); });
      changed_.notify_all();
    }
  }
  if (held) co_await waiter.wait();
}

void RecordingInputSink::holdReady() {
  std::lock_guard lock(mutex_);
  holdingReady_ = true;
}

// The flag is cleared and the list taken in one locked step. Otherwise a ready() in between could
// park itself in a list that had already been emptied and would stay there.
void RecordingInputSink::releaseReady() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    holdingReady_ = false;
    held.swap(heldReady_);
  }
  for (auto& resume : held) resume();
}

bool RecordingInputSink::waitUntilAwaitingReady(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return !heldReady_.empty(); });
}

std::vector<std::string> RecordingInputSink::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::vector<std::string> RecordingInputSink::clipboards() const {
  std::lock_guard lock(mutex_);
  return clipboards_;
}

bool RecordingInputSink::waitForCalls(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
}

void RecordingWatcher::start(OnCursor onCursor, OnPointer onPointer, OnClipboard onClipboard) {
  // This line is written before the callbacks are stored, so seeing it in the journal does not yet
  // mean that cursor() or pointer() will get through; waitUntilStarted does.
  if (journal_) journal_->write("watcher.start");
  std::lock_guard lock(mutex_);
  onCursor_ = std::move(onCursor);
  onPointer_ = std::move(onPointer);
  onClipboard_ = std::move(onClipboard);
  changed_.notify_all();
}

void RecordingWatcher::stop() {
  if (journal_) journal_->write("watcher.stop");
  std::lock_guard lock(mutex_);
  onCursor_ = nullptr;
  onPointer_ = nullptr;
  onClipboard_ = nullptr;
}

bool RecordingWatcher::cursor(rfb::RFBCursor cursor) {
  OnCursor call;
  {
    std::lock_guard lock(mutex_);
    call = onCursor_;
  }
  if (call) call(std::move(cursor));
  // The result tells whether a callback was in place when it was copied, not what the server did
  // with the cursor.
  return static_cast<bool>(call);
}

bool RecordingWatcher::pointer(rfb::VectorF point) {
  OnPointer call;
  {
    std::lock_guard lock(mutex_);
    call = onPointer_;
  }
  if (call) call(point);
  return static_cast<bool>(call);
}

bool RecordingWatcher::clipboard(std::string text) {
  OnClipboard call;
  {
    std::lock_guard lock(mutex_);
    call = onClipboard_;
  }
  if (call) call(std::move(text));
  return static_cast<bool>(call);
}

bool RecordingWatcher::waitUntilStarted(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // One callback stands for all three, since start stores them under one lock; this needs the
  // server to pass a cursor callback that is not empty.
  return changed_.wait_for(lock, limit, [&] { return static_cast<bool>(onCursor_); });
}

// Keeps its record in the owner, so encodes of several encoders share one list, one script and one
// hold. It has only a reference, so the ScriptedEncoders must outlive the encoders and the factory
// it gave out.
class ScriptedEncoders::Encoder : public server::PictureEncoder {
 public:
  Encoder(ScriptedEncoders& owner, server::EncoderSettings settings) : owner_(owner), settings_(settings) {}

  int width() const override { return settings_.width; }
  int height() const override { return settings_.height; }
  rfb::RFBVideoCodec codec() const override { return settings_.codec; }

  boost::asio::awaitable<server::EncodedFrame> encode(platform::video::Picture picture, double shownAt,
                                                      bool forceKeyframe) override {
    Outcome outcome = Outcome::picture;
    auto [waiter, resolver] = platform::makeOneShot<void>();
    bool held = false;
    std::size_t bytes = 0;
    {
      std::lock_guard lock(owner_.mutex_);
      bytes = owner_.pictureBytes_;
      owner_.encodes_.push_back({settings_, picture, forceKeyframe, shownAt});
      // The outcome is taken when the encode starts, not when it is released, so held encodes keep
      // the script's order. After script({noOutput}), the first encode throws and the second gives
      // a picture.
      if (!owner_.outcomes_.empty()) {
        outcome = owner_.outcomes_.front();
        owner_.outcomes_.pop_front();
      }
      // The encode is already recorded at this point, so waitForEncodes counts it while it is
      // held. The picture size was copied as well, so a later setPictureBytes does not change it.
      if (owner_.holding_) {
        held = true;
        owner_.held_.push_back([resolver] { resolver.resolve(); });
      }
      owner_.changed_.notify_all();
    }
    if (held) co_await waiter.wait();
    // Failures are thrown after the hold, which lets the test choose the moment at which the
    // server learns of them.
    switch (outcome) {
      case Outcome::noOutput: throw server::VideoEncoderError::noOutput();
      case Outcome::encodeFailed: throw server::VideoEncoderError::encodeFailed(-5);
      case Outcome::picture: break;
    }
    server::EncodedFrame frame;
    // The fill byte differs between forced keyframes and other pictures, so a test can tell them
    // apart from the data alone.
    frame.data.assign(bytes, forceKeyframe ? 0x65 : 0x41);
    // A frame is a keyframe only when the server forces it; even an encoder's first picture is not
    // one by itself.
    frame.isKeyframe = forceKeyframe;
    frame.width = settings_.width;
    frame.height = settings_.height;
    frame.codec = settings_.codec;
    co_return frame;
  }

  // Bitrates from different encoders go into one list in call order, without a note of which
  // encoder was meant.
  void setBitrate(std::int64_t bitrate) override {
    std::lock_guard lock(owner_.mutex_);
    owner_.bitrates_.push_back(bitrate);
  }

 private:
  ScriptedEncoders& owner_;
  server::EncoderSettings settings_;
};

server::EncoderFactory ScriptedEncoders::factory() {
  return [this](const server::EncoderSettings& settings) -> std::shared_ptr<server::PictureEncoder> {
    // Written before the refusals, so the journal also shows failed attempts, while made lists
    // only successes. With HEVC refused, a server that falls back leaves "encoder.make hevc" and
    // then "encoder.make h264", but one entry in made.
    if (journal_) journal_->write(settings.codec == rfb::RFBVideoCodec::hevc ? "encoder.make hevc" : "encoder.make h264");
    // Comes before the HEVC check, so when both refusals are set, an HEVC request gets this status
    // and not -19.
    if (refuseAllStatus_) throw server::VideoEncoderError::cannotCreate(*refuseAllStatus_);
    if (refuseHEVC_ && settings.codec == rfb::RFBVideoCodec::hevc) throw server::VideoEncoderError::cannotCreate(-19);
    std::lock_guard lock(mutex_);
    made_.push_back(settings);
    return std::make_shared<Encoder>(*this, settings);
  };
}

// Appends to what is left of an earlier script instead of replacing it.
void ScriptedEncoders::script(std::vector<Outcome> outcomes) {
  std::lock_guard lock(mutex_);
  outcomes_.insert(outcomes_.end(), outcomes.begin(), outcomes.end());
}

void ScriptedEncoders::setPictureBytes(std::size_t bytes) {
  std::lock_guard lock(mutex_);
  pictureBytes_ = bytes;
}

void ScriptedEncoders::hold() {
  std::lock_guard lock(mutex_);
  holding_ = true;
}

// The hold ends in the same locked step that takes the waiting encodes, so no encode can park
// itself after the list was taken. They resume in the order in which they started.
void ScriptedEncoders::release() {
  std::vector<std::function<void()>> held;
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held.swap(held_);
  }
  for (auto& resume : held) resume();
}

std::vector<server::EncoderSettings> ScriptedEncoders::made() const {
  std::lock_guard lock(mutex_);
  return made_;
}

std::vector<ScriptedEncoders::Encode> ScriptedEncoders::encodes() const {
  std::lock_guard lock(mutex_);
  return encodes_;
}

std::vector<std::int64_t> ScriptedEncoders::bitrates() const {
  std::lock_guard lock(mutex_);
  return bitrates_;
}

std::size_t ScriptedEncoders::heldEncodes() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

// Counts encodes that have started, so held and failed ones are included; reaching the count does
// not mean that a picture has come out.
bool ScriptedEncoders::waitForEncodes(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return encodes_.size() >= count; });
}

}  // namespace testing_support
