#pragma once

// Everything a client session sends goes through one outbound queue: at most one stream
// write is in flight, whatever queued up meanwhile leaves joined in the next write, and
// after the first failure every waiting and later write fails with that same failure.

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "platform/io_pool.h"
#include "platform/one_shot.h"
#include "rfb/byte_stream.h"

namespace rfb {

class Outbound : public std::enable_shared_from_this<Outbound> {
 public:
  struct Pending {
    // One or more complete messages.
    platform::Bytes data;
    // Resumed once these bytes are written or cannot be; empty when nobody waits.
    platform::OneShotResolver<void> written;
  };

  // The drain task runs on `strand`, apart from the session's own work, so that input
  // leaves while the session decodes.
  Outbound(std::shared_ptr<ByteStream> stream, platform::Strand strand);

  // Returns once the bytes are written; throws the failure that prevented it. With nothing
  // in flight, the caller's own coroutine writes them.
  boost::asio::awaitable<void> write(platform::Bytes data);
  // Queues without waiting; after a failure the bytes are dropped.
  void submit(Pending pending);
  // The first failure wins and is what every queued and later write receives.
  void fail(std::exception_ptr error);

 private:
  boost::asio::awaitable<void> drain();
  std::optional<std::vector<Pending>> nextBatch();

  std::shared_ptr<ByteStream> stream_;
  platform::Strand strand_;
  std::mutex lock_;
  std::vector<Pending> queue_;
  bool writing_ = false;
  std::exception_ptr failure_;
};

}  // namespace rfb
