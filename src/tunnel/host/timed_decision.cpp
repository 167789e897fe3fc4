/*
 * Races a coroutine's answer against a timer and hands the winner's value to the waiting caller
 * through a one-shot. Both tasks share one Once, and whichever claims it first resolves.
 */
#include "tunnel/host/timed_decision.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "platform/clocks.h"
#include "platform/once.h"
#include "platform/one_shot.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;

// Free functions rather than lambdas: a coroutine lambda's captures would die with the
// lambda object before the detached task ends.
asio::awaitable<void> answer(Decision body, std::shared_ptr<platform::Once> once,
                             platform::OneShotResolver<bool> resolver) {
  bool value = false;
  // Without the catch, a throwing body would skip the claim below, and the caller would wait out
  // the whole limit for its false.
  try {
    value = co_await body();
  } catch (...) {
    value = false;
  }
  if (once->claim()) resolver.resolve(value);
}

asio::awaitable<void> limit(double seconds, std::shared_ptr<platform::Once> once,
                            platform::OneShotResolver<bool> resolver) {
  asio::steady_timer timer(co_await asio::this_coro::executor, platform::seconds(seconds));
  // The error comes back as a value here instead of being thrown.
  const auto [error] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  // An interrupted sleep decides nothing.
  if (error) co_return;
  if (once->claim()) resolver.resolve(false);
}

}  // namespace

asio::awaitable<bool> decideWithin(double seconds, Decision body) {
  const auto executor = co_await asio::this_coro::executor;
  auto [waiter, resolver] = platform::makeOneShot<bool>();
  auto once = std::make_shared<platform::Once>();
  // The body moves into the task's own frame, so it outlives this coroutine when the limit wins.
  // Separate strands do not order the two tasks against each other; only the claim keeps both from
  // resolving.
  asio::co_spawn(asio::make_strand(executor), answer(std::move(body), once, resolver), asio::detached);
  asio::co_spawn(asio::make_strand(executor), limit(seconds, once, resolver), asio::detached);
  co_return co_await waiter.wait();
}

}  // namespace tunnel
