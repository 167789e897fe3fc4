#pragma once

// The reading side of a client session: buffered exact reads over a ByteStream, the
// big-endian fields of server messages, and the length-prefixed fields whose announced
// length is checked against its limit before anything of the body is read. A server that
// stops in the middle of a message is given up after the stall time-out; between messages
// it may be silent for ever, as a still screen is.
//
// Used from the session task's strand only; the stall timer runs there too. Shared so that
// a timer that fires late finds it or nothing.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/io_pool.h"
#include "rfb/body_store.h"
#include "rfb/byte_stream.h"

namespace rfb {

class RFBReader : public std::enable_shared_from_this<RFBReader> {
 public:
  // Reads ask the stream for at least this much and at most kLargestRead into the stash, so
  // that small fields cost no read of their own and large bodies need few.
  static constexpr std::size_t kSmallestRead = 16'384;
  static constexpr std::size_t kLargestRead = 262'144;
  static constexpr std::uint32_t kReasonLimit = 1'048'576;

  struct RectangleHeader {
    int x = 0, y = 0, width = 0, height = 0;
    std::int32_t encoding = 0;
  };

  // `cancelled` is looked at before every read from the stream; once set, reads throw
  // SessionCancelled. A stall time-out of 0 or less means none.
  RFBReader(std::shared_ptr<ByteStream> stream, platform::Strand strand, const std::atomic<bool>& cancelled,
            std::chrono::milliseconds stallTimeout);
  RFBReader(const RFBReader&) = delete;
  RFBReader& operator=(const RFBReader&) = delete;

  void setStallTimeout(std::chrono::milliseconds timeout) { stallTimeout_ = timeout; }
  // Every byte received from the stream so far.
  std::uint64_t bytesReceived() const { return bytesReceived_.load(std::memory_order_relaxed); }
  // No timer of the reader is left running after this.
  void stop();

  // Exactly `count` bytes. Failures: RFBError.disconnected when the stream ends first;
  // RFBError.network "The server stopped sending in the middle of a message" after the
  // stall time-out; the stream's own errors; SessionCancelled.
  boost::asio::awaitable<platform::Bytes> readExactly(std::size_t count);
  boost::asio::awaitable<void> skip(std::size_t count);
  // `insideMessage` false: the first byte of a message, for which the server may take as
  // long as it likes.
  boost::asio::awaitable<std::uint8_t> readU8(bool insideMessage = true);
  boost::asio::awaitable<std::uint16_t> readU16();
  boost::asio::awaitable<std::uint32_t> readU32();
  // x, y, width and height (16 bits each) and the signed 32-bit encoding.
  boost::asio::awaitable<RectangleHeader> readRectangleHeader();
  // A 32-bit length, then that many bytes as text (UTF-8, else Latin-1). A length of
  // kReasonLimit or more is RFBError.invalidProtocol "Reason length N", nothing read.
  boost::asio::awaitable<std::string> readReason();
  // The body of a rectangle: exactly `count` bytes, held in the reader's store until
  // releaseBodies(). Fails as readExactly does.
  boost::asio::awaitable<platform::ByteView> readBody(std::size_t count);
  // A 32-bit length, then that many bytes as a body. A length above `maximum` is
  // RFBError.protocolError "Compressed rectangle is N bytes", nothing of the body read.
  boost::asio::awaitable<platform::ByteView> readCompressed(std::uint32_t maximum);
  // Every body read so far is done with; their store is kept for the next ones.
  void releaseBodies() { bodies_.clear(); }

 private:
  boost::asio::awaitable<void> fill(std::size_t count, bool insideMessage = true);
  // Fills `into` whole: from the stash first, the rest, when it is large, received straight
  // into it.
  boost::asio::awaitable<void> readInto(std::span<std::uint8_t> into);
  // Receives at least one byte into `into`, of the `expected` on their way; the end of the
  // stream is RFBError.disconnected.
  boost::asio::awaitable<std::size_t> receive(std::span<std::uint8_t> into, std::size_t expected, bool insideMessage);
  void armStallTimer(std::chrono::steady_clock::duration after);
  void checkCancelled() const;
  std::size_t stashed() const { return stashEnd_ - stashStart_; }
  const std::uint8_t* stashFront() const { return stash_.data() + stashStart_; }
  void consume(std::size_t count);

  std::shared_ptr<ByteStream> stream_;
  const std::atomic<bool>& cancelled_;
  std::chrono::milliseconds stallTimeout_;
  std::atomic<std::uint64_t> bytesReceived_{0};

  // Received bytes not yet consumed, at [stashStart_, stashEnd_) of a buffer allocated once.
  platform::Bytes stash_;
  std::size_t stashStart_ = 0;
  std::size_t stashEnd_ = 0;
  BodyStore bodies_;

  boost::asio::steady_timer stallTimer_;
  bool stallTimerArmed_ = false;
  std::chrono::steady_clock::time_point readStarted_;
  bool readPending_ = false;
  bool stalled_ = false;
};

}  // namespace rfb
