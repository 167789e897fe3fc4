#pragma once

// An unbounded channel with one producer side and a single consumer: sending never blocks
// and never drops, and the channel is finished once, after which nothing more arrives. The
// consumer waits either in a coroutine (next) or on a thread of its own (waitNext).

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/one_shot.h"

namespace platform {

template <typename T>
class EventChannel {
 public:
  EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // Ignored once the channel is finished.
  void send(T value) { deliver(std::move(value), false); }

  // Like send(), for values of which only the newest matters: while the last value sent this
  // way is still waiting to be received, this one takes its place (and its position) instead
  // of queueing behind it, so that a consumer that falls behind holds one of them, not all.
  void sendReplacingUnread(T value) { deliver(std::move(value), true); }

  // Later sends are dropped; the consumer receives what was sent before, then the end.
  void finish() {
    OneShotResolver<std::optional<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      finished_ = true;
      waiter = std::move(waiter_);
      waiter_ = {};
      ready_.notify_all();
    }
    if (waiter) waiter.resolve(std::nullopt);
  }

  // The next value; none once the channel is finished and drained. One consumer at a time.
  boost::asio::awaitable<std::optional<T>> next() {
    auto [wait, resolver] = makeOneShot<std::optional<T>>();
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        auto value = std::move(queue_.front());
        queue_.pop_front();
        co_return std::optional<T>(std::move(value));
      }
      if (finished_) co_return std::nullopt;
      waiter_ = std::move(resolver);
    }
    co_return co_await wait.wait();
  }

  // The next value, waiting on this thread at most `limit`; none when the channel ended
  // or nothing came in time.
  std::optional<T> waitNext(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, limit, [&] { return !queue_.empty() || finished_; });
    if (queue_.empty()) return std::nullopt;
    auto value = std::move(queue_.front());
    queue_.pop_front();
    return value;
  }

  // Finished and nothing left to receive.
  bool ended() const {
    std::lock_guard lock(mutex_);
    return finished_ && queue_.empty();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<T> queue_;
  // Values ever queued, and the number that the replaceable value got among them.
  std::uint64_t pushed_ = 0;
  std::optional<std::uint64_t> replaceable_;
  bool finished_ = false;
  OneShotResolver<std::optional<T>> waiter_;

  void deliver(T value, bool replacing) {
    OneShotResolver<std::optional<T>> waiter;
    {
      std::lock_guard lock(mutex_);
      if (finished_) return;
      const auto front = pushed_ - queue_.size();
      if (replacing && replaceable_ && *replaceable_ >= front) {
        queue_[static_cast<std::size_t>(*replaceable_ - front)] = std::move(value);
        return;
      }
      if (waiter_) {
        waiter = std::move(waiter_);
        waiter_ = {};
      } else {
        if (replacing) replaceable_ = pushed_;
        queue_.push_back(std::move(value));
        ++pushed_;
        ready_.notify_one();
        return;
      }
    }
    waiter.resolve(std::optional<T>(std::move(value)));
  }
};

}  // namespace platform
