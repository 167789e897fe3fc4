#pragma once

// A ByteStream over a TCP connection, for tools and tests that reach an RFB server
// directly. Reads, writes and close() may come from any executor or thread. A read or write
// first tries the socket at once on the caller's thread, without blocking: when the bytes
// or the room are there, as they mostly are while a server streams, it costs no hop to
// another executor and no wake-up of another thread, which on a busy machine each wait for a
// processor. Only what has to wait runs on the stream's own strand, and close() runs there
// too; a lock keeps the descriptor from being closed under an attempt.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "platform/io_pool.h"
#include "rfb/byte_stream.h"

namespace rfb {

class TCPByteStream : public ByteStream, public std::enable_shared_from_this<TCPByteStream> {
 public:
  // Resolves `host` and connects to the first address that answers. Throws
  // std::runtime_error with the system's text when none does.
  static boost::asio::awaitable<std::shared_ptr<TCPByteStream>> connect(platform::Strand strand, std::string host,
                                                                         std::uint16_t port);
  // Adopts a connected socket whose executor is `strand`.
  TCPByteStream(platform::Strand strand, boost::asio::ip::tcp::socket socket);
  ~TCPByteStream() override;

  // Throws std::runtime_error with the system's text ("Connection reset by peer").
  boost::asio::awaitable<platform::Bytes> read(std::size_t maxLength) override;
  boost::asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into) override;
  boost::asio::awaitable<void> write(platform::Bytes data) override;
  // Shuts both directions and releases the socket; pending reads and writes fail.
  void close() override;

 private:
  boost::asio::awaitable<platform::Bytes> readHere(std::size_t maxLength);
  boost::asio::awaitable<std::size_t> readSomeHere(std::span<std::uint8_t> into);
  boost::asio::awaitable<void> writeHere(platform::Bytes data);
  void closeHere();
  // What a non-blocking attempt did: bytes moved (0 with `ended` at the end of the stream),
  // or nothing because the socket has no data or room now (or is closed).
  struct Attempt {
    bool done = false;
    std::size_t count = 0;
  };
  Attempt tryReceive(std::span<std::uint8_t> into);
  Attempt trySend(platform::ByteView data);

  platform::Strand strand_;
  boost::asio::ip::tcp::socket socket_;
  platform::Bytes readBuffer_;
  // Held for each attempt from the caller's thread and by closeHere().
  std::mutex descriptorLock_;
  bool open_ = true;
};

}  // namespace rfb
