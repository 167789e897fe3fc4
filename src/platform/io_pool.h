#pragma once

// The process's executors: one io_context run by a small pool of threads. Every serial
// queue of the system is a strand over it.

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <cstddef>
#include <thread>
#include <vector>

namespace platform {

using IoContext = boost::asio::io_context;
using Strand = boost::asio::strand<IoContext::executor_type>;

class IoPool {
 public:
  explicit IoPool(std::size_t threads);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  IoContext& context() { return context_; }
  Strand makeStrand() { return boost::asio::make_strand(context_); }
  std::size_t threadCount() const { return threads_.size(); }

  // Stops the context and joins the threads; pending handlers are destroyed with the pool.
  void stop();

  // The process-wide pool (2 to 4 threads), started on first use.
  static IoPool& shared();

 private:
  IoContext context_;
  boost::asio::executor_work_guard<IoContext::executor_type> work_;
  std::vector<std::thread> threads_;
};

}  // namespace platform
