#include "rfb/outbound.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "rfb/rfb_error.h"

namespace rfb {

Outbound::Outbound(std::shared_ptr<ByteStream> stream, platform::Strand strand)
    : stream_(std::move(stream)), strand_(std::move(strand)) {}

boost::asio::awaitable<void> Outbound::write(platform::Bytes data) {
  // With nothing in flight the caller writes by itself: it waits for these bytes anyway, and
  // handing them to a drain task and being woken again costs two hops to other threads for
  // every update request, each a wait for a processor on a busy machine.
  bool writeHere = false;
  std::exception_ptr failure;
  {
    std::lock_guard guard(lock_);
    if (failure_) {
      failure = failure_;
    } else if (!writing_) {
      writing_ = true;
      writeHere = true;
    }
  }
  if (failure) std::rethrow_exception(failure);
  if (!writeHere) {
    auto [written, resolver] = platform::makeOneShot<void>(std::make_exception_ptr(RFBError::disconnected()));
    submit(Pending{std::move(data), std::move(resolver)});
    co_await written.wait();
    co_return;
  }
  std::exception_ptr error;
  try {
    co_await stream_->write(std::move(data));
  } catch (...) {
    error = std::current_exception();
  }
  if (error) fail(error);
  // What was queued meanwhile leaves in a drain task, as it would have behind a drain.
  bool more = false;
  {
    std::lock_guard guard(lock_);
    more = !queue_.empty() && !failure_;
    writing_ = more;
  }
  if (more) boost::asio::co_spawn(strand_, drain(), boost::asio::detached);
  if (error) std::rethrow_exception(error);
}

void Outbound::submit(Pending pending) {
  bool wasWriting = false;
  std::exception_ptr failure;
  {
    std::lock_guard guard(lock_);
    if (failure_) {
      failure = failure_;
    } else {
      queue_.push_back(std::move(pending));
      wasWriting = writing_;
      writing_ = true;
    }
  }
  if (failure) {
    pending.written.fail(failure);
    return;
  }
  if (!wasWriting) boost::asio::co_spawn(strand_, drain(), boost::asio::detached);
}

std::optional<std::vector<Outbound::Pending>> Outbound::nextBatch() {
  std::lock_guard guard(lock_);
  if (queue_.empty() || failure_) {
    writing_ = false;
    return std::nullopt;
  }
  return std::exchange(queue_, {});
}

void Outbound::fail(std::exception_ptr error) {
  std::vector<Pending> taken;
  std::exception_ptr stored;
  {
    std::lock_guard guard(lock_);
    if (!failure_) failure_ = std::move(error);
    stored = failure_;
    taken = std::exchange(queue_, {});
  }
  for (auto& pending : taken) pending.written.fail(stored);
}

boost::asio::awaitable<void> Outbound::drain() {
  // The queue keeps itself alive while it drains.
  const auto self = shared_from_this();
  while (auto batch = nextBatch()) {
    platform::Bytes joined;
    if (batch->size() == 1) {
      joined = std::move(batch->front().data);
    } else {
      std::size_t total = 0;
      for (const auto& pending : *batch) total += pending.data.size();
      joined.reserve(total);
      for (const auto& pending : *batch) platform::append(joined, pending.data);
    }
    std::exception_ptr error;
    try {
      co_await stream_->write(std::move(joined));
    } catch (...) {
      error = std::current_exception();
    }
    for (auto& pending : *batch) {
      if (error)
        pending.written.fail(error);
      else
        pending.written.resolve();
    }
    if (error) fail(error);
  }
}

}  // namespace rfb
