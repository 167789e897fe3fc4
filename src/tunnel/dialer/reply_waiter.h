#pragma once

// The wait of one dialer call for the one reply it expects: the first delivery, failure or
// expiry completes it and every later one does nothing. The deadline is wall-clock time
// and only ever moves later. The wait starts two tasks that are not children of the
// caller, the start operation and the expiry loop, and it does not observe the caller's
// cancellation: it ends only through a delivery, a failure or the deadline.
//
// Once the wait has expired the start sends nothing more: a pairing request that went out
// after the caller gave up would use the Mac's one-time invitation for a controller that
// reports a time-out. The start asks stillWaiting() before each thing it sends, and the two
// tasks share one strand, so that no expiry comes between that answer and the send.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/clocks.h"
#include "platform/one_shot.h"
#include "tunnel/signaling/tunnel_message.h"

namespace tunnel {

class ReplyWaiter : public std::enable_shared_from_this<ReplyWaiter> {
 public:
  // Sends what the reply answers; an error it throws ends the wait with that error.
  using Start = std::function<boost::asio::awaitable<void>(std::shared_ptr<ReplyWaiter>)>;

  // The expiry loop sleeps at most this long, so it notices a later deadline, or the end
  // of the wait, within this time.
  static constexpr double kPollInterval = 0.5;

  // `wallClock` gives seconds since 1970.
  static std::shared_ptr<ReplyWaiter> make(platform::Clock wallClock = platform::wallTime);
  explicit ReplyWaiter(platform::Clock wallClock);
  ReplyWaiter(const ReplyWaiter&) = delete;
  ReplyWaiter& operator=(const ReplyWaiter&) = delete;

  // Sets the deadline to now plus `timeout`, runs `start` and the expiry loop on one strand
  // of the caller's executor, and returns the delivered message or throws the failure
  // (TunnelError::timedOut once the deadline passes). Call once.
  boost::asio::awaitable<TunnelMessage> wait(Start start, double timeout);

  // For the start, before it sends: whether the wait is pending with its deadline ahead. A
  // deadline found passed ends the wait here with TunnelError::timedOut, as the expiry
  // loop's next check would: the loop sleeps up to kPollInterval, and its strand may be
  // late. A true answer holds until the start next suspends, as the expiry runs on its strand.
  bool stillWaiting();

  // Complete a pending wait; without one they do nothing. Any thread.
  void deliver(TunnelMessage message);
  void fail(std::exception_ptr error);
  template <typename Error>
  void fail(Error error) {
    fail(std::make_exception_ptr(std::move(error)));
  }

  // Moves the deadline to now plus `seconds` unless it is already later. Any thread.
  void extend(double seconds);

  // Seconds since 1970; infinite before the wait starts.
  double deadline() const;

 private:
  // The frame's own reference keeps the waiter alive for as long as the loop runs.
  static boost::asio::awaitable<void> expire(std::shared_ptr<ReplyWaiter> self);
  std::optional<platform::OneShotResolver<TunnelMessage>> takeContinuation();
  // Seconds to the deadline while the wait is pending (0 or less once it has passed).
  std::optional<double> remaining() const;

  const platform::Clock wallClock_;
  mutable std::mutex mutex_;
  std::optional<platform::OneShotResolver<TunnelMessage>> continuation_;
  double deadline_;
};

}  // namespace tunnel
