#include "tunnel/dialer/reply_waiter.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <limits>

#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;

// Free functions rather than lambdas: a detached coroutine lambda's captures would die with
// the lambda object before the task ends. The parameters keep the waiter alive.
asio::awaitable<void> runStart(std::shared_ptr<ReplyWaiter> waiter, ReplyWaiter::Start start) {
  // The failure leaves the catch before it is handed on, so that this task keeps no hold on
  // the exception while the waiter reads it on another thread.
  std::exception_ptr failure;
  try {
    co_await start(waiter);
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) waiter->fail(std::move(failure));
}

}  // namespace

std::shared_ptr<ReplyWaiter> ReplyWaiter::make(platform::Clock wallClock) {
  return std::make_shared<ReplyWaiter>(std::move(wallClock));
}

ReplyWaiter::ReplyWaiter(platform::Clock wallClock)
    : wallClock_(std::move(wallClock)), deadline_(std::numeric_limits<double>::infinity()) {}

asio::awaitable<TunnelMessage> ReplyWaiter::wait(Start start, double timeout) {
  auto [waiter, resolver] = platform::makeOneShot<TunnelMessage>();
  const double now = wallClock_();
  {
    std::lock_guard lock(mutex_);
    continuation_ = std::move(resolver);
    deadline_ = now + timeout;
  }
  const auto strand = asio::make_strand(co_await asio::this_coro::executor);
  asio::co_spawn(strand, runStart(shared_from_this(), std::move(start)), asio::detached);
  asio::co_spawn(strand, expire(shared_from_this()), asio::detached);
  co_return co_await waiter.wait();
}

bool ReplyWaiter::stillWaiting() {
  const auto left = remaining();
  if (!left) return false;
  // Written so that a deadline that is not a number counts as passed.
  if (!(*left > 0)) {
    fail(TunnelError::timedOut());
    return false;
  }
  return true;
}

std::optional<double> ReplyWaiter::remaining() const {
  const double now = wallClock_();
  std::lock_guard lock(mutex_);
  if (!continuation_) return std::nullopt;
  return deadline_ - now;
}

std::optional<platform::OneShotResolver<TunnelMessage>> ReplyWaiter::takeContinuation() {
  std::lock_guard lock(mutex_);
  auto taken = std::move(continuation_);
  continuation_.reset();
  return taken;
}

void ReplyWaiter::deliver(TunnelMessage message) {
  if (auto continuation = takeContinuation()) continuation->resolve(std::move(message));
}

void ReplyWaiter::fail(std::exception_ptr error) {
  if (auto continuation = takeContinuation()) continuation->fail(std::move(error));
}

void ReplyWaiter::extend(double seconds) {
  const double candidate = wallClock_() + seconds;
  std::lock_guard lock(mutex_);
  if (candidate >= deadline_) deadline_ = candidate;
}

double ReplyWaiter::deadline() const {
  std::lock_guard lock(mutex_);
  return deadline_;
}

asio::awaitable<void> ReplyWaiter::expire(std::shared_ptr<ReplyWaiter> self) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (self->stillWaiting()) {
    // The time read since the check may have passed the deadline: the next check ends the
    // wait at once then.
    const double left = self->remaining().value_or(0);
    timer.expires_after(platform::seconds(std::clamp(left, 0.0, kPollInterval)));
    // An interrupted sleep only means an earlier check.
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace tunnel
