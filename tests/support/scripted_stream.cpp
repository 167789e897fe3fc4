/*
 * Both ends of the stream work on one shared State under one mutex. A read parks a reader with a
 * one-shot resolver; sent bytes, an end, a failure or a close then go through wake, which picks
 * the reader's answer under the lock and delivers it after unlocking. Writes go the other way:
 * they land in a buffer that the test drains, or wait in a queue until the test releases or fails
 * them. The waits of the test's thread rest on one condition variable. Stream shares ownership of
 * the State, so it may outlive the ScriptedStream.
 */
#include "support/scripted_stream.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "platform/one_shot.h"

namespace testing_support {

struct ScriptedStream::State {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;

  // Sent chunks, the first one read from `incomingOffset` on.
  std::deque<platform::Bytes> incoming;
  // Bytes of the front chunk already handed out; it returns to 0 when that chunk is popped.
  std::size_t incomingOffset = 0;
  bool finished = false;
  std::optional<std::string> readFailure;
  struct Reader {
    std::size_t maxLength = 0;
    platform::OneShotResolver<platform::Bytes> resolver;
  };
  std::optional<Reader> reader;
  std::vector<std::size_t> readRequests;

  std::deque<std::uint8_t> written;
  std::vector<std::size_t> writeSizes;
  bool holding = false;
  struct Held {
    platform::Bytes data;
    platform::OneShotResolver<void> resolver;
  };
  std::deque<Held> held;
  std::optional<std::string> writeFailure;

  bool closed = false;
  int closeCount = 0;

  // Under the mutex: what a waiting reader should get now, if anything.
  std::optional<std::pair<platform::OneShotResolver<platform::Bytes>, platform::Bytes>> serveReader() {
    if (!reader) return std::nullopt;
    // With nothing queued and no ending the reader stays parked. An ending only counts once the
    // queue is empty, because queued bytes are taken first below.
    if (incoming.empty() && !finished && !readFailure && !closed) return std::nullopt;
    auto resolver = std::move(reader->resolver);
    platform::Bytes chunk;
    // A read takes from one chunk only and never joins two, so the test's send calls set the
    // boundaries. For a 10-byte chunk, a read of 4 leaves the offset at 4, and a following read of
    // 100 gets the remaining 6 and pops the chunk.
    if (!incoming.empty()) {
      auto& front = incoming.front();
      const auto left = front.size() - incomingOffset;
      const auto count = std::min(reader->maxLength, left);
      // An untouched chunk that fits is moved instead of copied. The move empties front, so the
      // check after it uses the size saved in left.
      if (incomingOffset == 0 && count == front.size()) {
        chunk = std::move(front);
      } else {
        const auto begin = front.begin() + static_cast<std::ptrdiff_t>(incomingOffset);
        chunk.assign(begin, begin + static_cast<std::ptrdiff_t>(count));
      }
      if (count == left) {
        incoming.pop_front();
        incomingOffset = 0;
      } else {
        incomingOffset += count;
      }
    }
    reader.reset();
    return std::make_pair(std::move(resolver), std::move(chunk));
  }

  // Takes the caller's lock held and returns with it released, so a caller must not touch the
  // state afterwards. Resolving outside the lock lets whatever the resolver resumes enter the
  // stream again without blocking on this mutex.
  void wake(std::unique_lock<std::mutex>& lock) {
    auto ready = serveReader();
    const auto failure = readFailure;
    // Notifies even when no reader was served, since waitForIdleRead is waiting for a reader that
    // has just been parked.
    changed.notify_all();
    lock.unlock();
    if (!ready) return;
    // For a read of at least one byte, an empty chunk means the queue had run dry, so a failure
    // shows only after the sent bytes. Without a failure the empty chunk itself tells the reader
    // that the stream ended.
    if (ready->second.empty() && failure)
      ready->first.fail(std::runtime_error(*failure));
    else
      ready->first.resolve(std::move(ready->second));
  }
};

class ScriptedStream::Stream : public rfb::ByteStream {
 public:
  explicit Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}

  boost::asio::awaitable<platform::Bytes> read(std::size_t maxLength) override {
    auto [waiter, resolver] = platform::makeOneShot<platform::Bytes>();
    {
      std::unique_lock lock(state_->mutex);
      state_->readRequests.push_back(maxLength);
      state_->reader = State::Reader{maxLength, std::move(resolver)};
      // When bytes or an ending are already there, this answers the read before the coroutine
      // starts to wait.
      state_->wake(lock);
    }
    co_return co_await waiter.wait();
  }

  boost::asio::awaitable<void> write(platform::Bytes data) override {
    auto [waiter, resolver] = platform::makeOneShot<void>();
    {
      // The lock ends with this block, before the coroutine suspends; kept across the wait, it
      // would block releaseWrites, which needs it to complete this very write.
      std::unique_lock lock(state_->mutex);
      // Both refusals come before the size is recorded, so a refused write does not appear in
      // writeSizes.
      if (state_->closed) throw std::runtime_error("the stream is closed");
      if (state_->writeFailure) throw std::runtime_error(*state_->writeFailure);
      state_->writeSizes.push_back(data.size());
      if (!state_->holding) {
        state_->written.insert(state_->written.end(), data.begin(), data.end());
        state_->changed.notify_all();
        co_return;
      }
      // Held bytes are not yet in written, so receive and waitForWritten do not see them until the
      // release.
      state_->held.push_back(State::Held{std::move(data), std::move(resolver)});
      state_->changed.notify_all();
    }
    co_await waiter.wait();
  }

  void close() override {
    std::unique_lock lock(state_->mutex);
    // A parked reader is answered with queued bytes if there are some, otherwise with an empty
    // result. Held writes stay held until releaseWrites or failWrites settles them.
    state_->closed = true;
    ++state_->closeCount;
    state_->wake(lock);
  }

 private:
  std::shared_ptr<State> state_;
};

ScriptedStream::ScriptedStream() : state_(std::make_shared<State>()), stream_(std::make_shared<Stream>(state_)) {}

// Completes held writes, so that no coroutine is left waiting for a test that has gone.
ScriptedStream::~ScriptedStream() { releaseWrites(); }

std::shared_ptr<rfb::ByteStream> ScriptedStream::stream() const { return stream_; }

void ScriptedStream::send(platform::ByteView bytes) {
  std::unique_lock lock(state_->mutex);
  // An empty chunk is not queued: served to a reader, it would look like the end of the stream.
  if (!bytes.empty()) state_->incoming.emplace_back(bytes.begin(), bytes.end());
  state_->wake(lock);
}

void ScriptedStream::finish() {
  std::unique_lock lock(state_->mutex);
  state_->finished = true;
  state_->wake(lock);
}

void ScriptedStream::breakReads(std::string text) {
  std::unique_lock lock(state_->mutex);
  state_->readFailure = std::move(text);
  state_->wake(lock);
}

bool ScriptedStream::waitForWritten(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->written.size() >= count; });
}

platform::Bytes ScriptedStream::receive(std::size_t count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // All or nothing: on a timeout the bytes that did come stay in the buffer for a later receive.
  if (!state_->changed.wait_for(lock, limit, [&] { return state_->written.size() >= count; }))
    throw std::runtime_error("expected " + std::to_string(count) + " written bytes, got " +
                             std::to_string(state_->written.size()));
  platform::Bytes out(state_->written.begin(), state_->written.begin() + static_cast<std::ptrdiff_t>(count));
  state_->written.erase(state_->written.begin(), state_->written.begin() + static_cast<std::ptrdiff_t>(count));
  return out;
}

platform::Bytes ScriptedStream::receiveAll() {
  std::lock_guard lock(state_->mutex);
  platform::Bytes out(state_->written.begin(), state_->written.end());
  state_->written.clear();
  return out;
}

void ScriptedStream::holdWrites() {
  std::lock_guard lock(state_->mutex);
  state_->holding = true;
}

void ScriptedStream::releaseWrites() {
  std::deque<State::Held> held;
  {
    std::lock_guard lock(state_->mutex);
    state_->holding = false;
    held = std::move(state_->held);
    state_->held.clear();
    // The bytes are appended in queue order before a writer resumes, so a writer that goes
    // straight on to its next write lands behind them.
    for (const auto& write : held) state_->written.insert(state_->written.end(), write.data.begin(), write.data.end());
    state_->changed.notify_all();
  }
  for (auto& write : held) write.resolver.resolve();
}

// Fails the held writes as well as later ones. The bytes of the held ones never reach the test,
// though their sizes remain in writeSizes.
void ScriptedStream::failWrites(std::string text) {
  std::deque<State::Held> held;
  {
    std::lock_guard lock(state_->mutex);
    state_->writeFailure = text;
    held = std::move(state_->held);
    state_->held.clear();
  }
  for (auto& write : held) write.resolver.fail(std::runtime_error(text));
}

std::vector<std::size_t> ScriptedStream::writeSizes() const {
  std::lock_guard lock(state_->mutex);
  return state_->writeSizes;
}

std::size_t ScriptedStream::heldWrites() const {
  std::lock_guard lock(state_->mutex);
  return state_->held.size();
}

std::vector<std::size_t> ScriptedStream::readRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->readRequests;
}

bool ScriptedStream::readWaiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->reader.has_value();
}

bool ScriptedStream::waitForIdleRead(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->reader.has_value() && state_->incoming.empty(); });
}

bool ScriptedStream::closed() const {
  std::lock_guard lock(state_->mutex);
  return state_->closed;
}

int ScriptedStream::closeCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->closeCount;
}

}  // namespace testing_support
