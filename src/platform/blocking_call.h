#pragma once

// Runs blocking work (a host-name lookup, say) on a thread of its own, so that no strand or
// pool thread waits for it, and resumes the caller on its own executor.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <thread>
#include <utility>

#include "platform/one_shot.h"

namespace platform {

template <typename T, typename Work>
boost::asio::awaitable<T> runBlocking(Work work) {
  auto [waiter, resolver] = makeOneShot<T>();
  std::thread([work = std::move(work), resolver = std::move(resolver)]() mutable {
    try {
      resolver.resolve(work());
    } catch (...) {
      resolver.fail(std::current_exception());
    }
  }).detach();
  co_return co_await waiter.wait();
}

}  // namespace platform
