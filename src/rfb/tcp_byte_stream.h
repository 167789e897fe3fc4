#pragma once

// A ByteStream over a TCP connection, for tools and tests that reach an RFB server
// directly. Reads, writes and close() may come from any executor or thread. A read or write
// tries the socket at once on the caller's thread, without blocking; when the bytes or the
// room are not there it waits for the socket to be ready and is resumed on the caller's own
// executor, straight from the thread that saw the socket ready. No step hops to another
// executor, which on a busy machine would mean a wake-up of another thread and a wait for a
// processor each time. A lock serialises every use of the socket, close() included, so that
// the descriptor is never closed under an attempt or while a wait is being started.
//
// The reactor watches the socket only while someone waits: the socket is registered when
// a wait begins and let go when the last wait under way ends, so that a connection costs
// one descriptor however it waits. Watched all the time, the socket woke an idle thread of
// the pool for every segment that arrived while the reader was busy with what it already
// had: a thousand wake-ups in a session that reads 186 MB, and up to a tenth of its
// processor time.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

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
  // Adopts a connected socket; throws std::runtime_error with the system's text when it
  // cannot be taken from its reactor.
  TCPByteStream(platform::Strand strand, boost::asio::ip::tcp::socket socket);
  ~TCPByteStream() override;

  // Throws std::runtime_error with the system's text ("Connection reset by peer").
  boost::asio::awaitable<platform::Bytes> read(std::size_t maxLength) override;
  boost::asio::awaitable<std::size_t> readSome(std::span<std::uint8_t> into, std::size_t expected) override;
  boost::asio::awaitable<void> write(platform::Bytes data) override;
  // From the kernel's count of what the other side has acknowledged.
  boost::asio::awaitable<std::optional<Delivery>> delivery() override;
  // Looks for the socket's hang-up a few times a second, without reading.
  boost::asio::awaitable<void> ended() override;
  // The system's text of the first error the socket reported ("Connection reset by peer",
  // "Connection timed out" when the other side stopped answering); empty while none did.
  std::string failure() const;
  // Shuts both directions at once, which ends the reads and writes under way, and releases
  // the socket once their waits have let go of it; pending and later ones fail.
  void close() override;

 private:
  // What a non-blocking attempt did: bytes moved (a receive of 0 at the end of the stream),
  // or nothing because the socket has no data or room now. Throws once the stream is closed.
  struct Attempt {
    bool done = false;
    std::size_t count = 0;
  };
  Attempt tryReceive(std::span<std::uint8_t> into);
  Attempt trySend(platform::ByteView data);
  // Under the lock: keeps the first of the socket's errors, and throws it.
  [[noreturn]] void fail(int error);
  bool hungUp();
  // Until the socket is ready for `kind`, or closed; throws when the stream was closed
  // before. `gathered`: the bytes a read waits for before it counts as ready.
  void gatherBeforeWaking(std::size_t bytes);
  boost::asio::awaitable<void> waitUntilReady(boost::asio::posix::descriptor_base::wait_type kind,
                                              std::size_t gathered = 1);
  class WaitEnd;
  void endWait();

  // The connected socket; -1 once closed.
  int descriptor_ = -1;
  platform::Bytes readBuffer_;
  // Held for each attempt, for starting and ending each wait, and by close().
  mutable std::mutex descriptorLock_;
  bool open_ = true;
  std::string failure_;
  // Every byte the socket has taken from writes.
  std::uint64_t sent_ = 0;
  int lowWaterMark_ = 1;
  // The socket's registration with the reactor, while `waits_` waits are under way: a read
  // and a write may wait at once, and one descriptor is registered once.
  std::unique_ptr<boost::asio::posix::stream_descriptor> watcher_;
  int waits_ = 0;
};

}  // namespace rfb
