/*
 * Runs one io_context on a fixed set of threads, which the work guard keeps from returning while
 * no handler is queued.
 */
#include "platform/io_pool.h"

#include <algorithm>

namespace platform {

IoPool::IoPool(std::size_t threads) : work_(boost::asio::make_work_guard(context_)) {
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { context_.run(); });
  }
}

IoPool::~IoPool() { stop(); }

void IoPool::stop() {
  work_.reset();
  context_.stop();
  for (auto& thread : threads_) {
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
  }
  threads_.clear();
}

IoPool& IoPool::shared() {
  // hardware_concurrency() may return 0 when the count is unknown, which becomes 2; 16 becomes 4.
  static IoPool pool(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4));
  return pool;
}

}  // namespace platform
