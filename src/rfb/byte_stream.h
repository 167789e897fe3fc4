#pragma once

// The asynchronous byte stream that the RFB session and the screen server read and write.
// Only reference types adopt it: streams are shared through std::shared_ptr.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "platform/bytes.h"

namespace rfb {

class ByteStream {
 public:
  virtual ~ByteStream();

  // At most maxLength bytes; an empty result means the other side ended the stream.
  virtual boost::asio::awaitable<platform::Bytes> read(std::size_t maxLength) = 0;
  // Like read(), into the caller's buffer, which stays valid until the read completes: a
  // stream that can receive straight into it spares the session a copy of every body.
  // `expected` (at least 1, at most the buffer's size) is how many bytes the caller knows
  // are on their way, such as the rest of a body: a stream may let that many gather before
  // it wakes the reader, rather than once for every few kilobytes. Returns how many bytes
  // arrived, possibly fewer; 0 means the other side ended the stream.
  virtual boost::asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into, std::size_t expected);
  // Returns once the bytes are accepted.
  virtual boost::asio::awaitable<void> write(platform::Bytes data) = 0;
  // Ends this side of the stream; throws nothing.
  virtual void close() = 0;

  // How far the other side has taken what this side wrote: for telling a reader that is
  // slow from one that has stopped, which a write that waits long cannot.
  struct Delivery {
    // Grows whenever the other side takes more of what was written.
    std::uint64_t taken = 0;
    // Some of what was written has not reached the other side yet.
    bool waiting = false;
  };
  // None when the stream cannot tell, or once it has ended.
  virtual boost::asio::awaitable<std::optional<Delivery>> delivery();
  // Completes once the other side has ended the stream (in order, which shows once all it
  // sent before has arrived, or by a reset), the stream has failed, or this side has closed
  // it; takes none of the bytes still to be read. For an owner that has stopped reading
  // and must still see the connection's end. Without this, the wait lasts until the task
  // that awaits it is cancelled.
  virtual boost::asio::awaitable<void> ended();
};

}  // namespace rfb
