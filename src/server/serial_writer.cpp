#include "server/serial_writer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

namespace server {

SerialWriter::SerialWriter(std::shared_ptr<rfb::ByteStream> stream, platform::Strand strand)
    : stream_(std::move(stream)), strand_(std::move(strand)) {}

boost::asio::awaitable<void> SerialWriter::send(platform::Bytes bytes) {
  // The bytes join the queue before this coroutine first suspends: sends leave in the
  // order they were called. (Named locals: GCC 12 destroys some temporaries of a co_await
  // expression twice.)
  auto work = [self = shared_from_this(), bytes = std::move(bytes)](const platform::OneShotResolver<void>& done) mutable {
    self->enqueue({std::move(bytes), done});
  };
  auto queued = platform::callOn<void>(strand_, std::move(work));
  co_await std::move(queued);
}

void SerialWriter::enqueue(Queued queued) {
  queue_.push_back(std::move(queued));
  if (draining_) return;
  draining_ = true;
  boost::asio::co_spawn(
      strand_, [self = shared_from_this()]() -> boost::asio::awaitable<void> { co_await self->drain(); },
      boost::asio::detached);
}

void SerialWriter::abandon(std::exception_ptr error) {
  boost::asio::post(strand_, [self = shared_from_this(), error = std::move(error)] {
    if (!self->failure_) self->failure_ = error;
    self->writing_.fail(self->failure_);
    for (auto& queued : self->queue_) queued.done.fail(self->failure_);
    self->queue_.clear();
  });
}

boost::asio::awaitable<void> SerialWriter::drain() {
  while (!queue_.empty()) {
    Queued next = std::move(queue_.front());
    queue_.pop_front();
    if (failure_) {
      next.done.fail(failure_);
      continue;
    }
    writing_ = next.done;
    try {
      co_await stream_->write(std::move(next.bytes));
    } catch (...) {
      if (!failure_) failure_ = std::current_exception();
      next.done.fail(failure_);
      continue;
    }
    // A send that was abandoned meanwhile has its answer already; this one does nothing.
    next.done.resolve();
  }
  writing_ = {};
  draining_ = false;
}

}  // namespace server
