#pragma once

// Writes the server's messages to its stream strictly in the order they were sent, one
// write at a time. A send returns once its bytes are written, so the stream's back-pressure
// reaches whoever sends; the first failed write fails every later send without writing.
// A caller that is cancelled does not cancel its write: the queue goes on. The writer
// never closes the stream.

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <exception>
#include <memory>

#include "platform/bytes.h"
#include "platform/io_pool.h"
#include "platform/one_shot.h"
#include "rfb/byte_stream.h"

namespace server {

class SerialWriter : public std::enable_shared_from_this<SerialWriter> {
 public:
  SerialWriter(std::shared_ptr<rfb::ByteStream> stream, platform::Strand strand);

  // Throws the stream's error, or the first failure's.
  boost::asio::awaitable<void> send(platform::Bytes bytes);
  // For the end of a session whose stream may hold a write long after its close: every
  // send, waiting or to come, fails now with `error` and is not written. The write under way
  // goes on by itself until the stream ends it; nobody waits for it any more.
  void abandon(std::exception_ptr error);

 private:
  struct Queued {
    platform::Bytes bytes;
    platform::OneShotResolver<void> done;
  };

  // On the writer's strand.
  void enqueue(Queued queued);
  boost::asio::awaitable<void> drain();

  std::shared_ptr<rfb::ByteStream> stream_;
  platform::Strand strand_;
  std::deque<Queued> queue_;
  // The send being written, so that abandon() can let its caller go.
  platform::OneShotResolver<void> writing_;
  bool draining_ = false;
  std::exception_ptr failure_;
};

}  // namespace server
