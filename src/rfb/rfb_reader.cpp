/*
 * Cuts a byte stream into the fields and bodies of messages, for coroutines that await each piece.
 * Small reads go through the stash, which fill tops up, while large bodies take what is stashed
 * and then arrive straight in their destination. Both paths end in receive, which watches for
 * stalls, turns the end of the stream into an error and counts bytes. The stash and stall flags
 * are shared without a lock, so one read must finish before the next starts.
 */
#include "rfb/rfb_reader.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "rfb/big_endian.h"
#include "rfb/rfb_error.h"
#include "rfb/session_cancelled.h"
#include "rfb/session_text.h"

namespace rfb {
namespace {

// Room for the largest fill with as much again unconsumed in front of it.
constexpr std::size_t kStashSize = 2 * RFBReader::kLargestRead;
// A large body is received in pieces of at most this.
constexpr std::size_t kLargestBodyRead = 1'048'576;

}  // namespace

RFBReader::RFBReader(std::shared_ptr<ByteStream> stream, platform::Strand strand, const std::atomic<bool>& cancelled,
                     std::chrono::milliseconds stallTimeout)
    : stream_(std::move(stream)), cancelled_(cancelled), stallTimeout_(stallTimeout), stallTimer_(std::move(strand)) {}

// Cancels the timer only; a pending read is not ended by this.
void RFBReader::stop() { stallTimer_.cancel(); }

void RFBReader::checkCancelled() const {
  if (cancelled_) throw SessionCancelled();
}

// count must not exceed what is stashed. Rewinding an empty stash gives the next fill the whole
// buffer without moving anything.
void RFBReader::consume(std::size_t count) {
  stashStart_ += count;
  if (stashStart_ == stashEnd_) stashStart_ = stashEnd_ = 0;
}

boost::asio::awaitable<void> RFBReader::fill(std::size_t count, bool insideMessage) {
  while (stashed() < count) {
    checkCancelled();
    if (stash_.size() < kStashSize) stash_.resize(kStashSize);
    // Asks for more than a small field needs, so that several fields can share one read.
    auto want = std::min(std::max(count - stashed(), kSmallestRead), kLargestRead);
    if (stash_.size() - stashEnd_ < want) {
      std::memmove(stash_.data(), stashFront(), stashed());
      // The end is set while the start still has its old value, because stashed() depends on both:
      // with 100 and 130, 30 bytes move and the end becomes 30.
      stashEnd_ = stashed();
      stashStart_ = 0;
    }
    want = std::min(want, stash_.size() - stashEnd_);
    // The span may take more than is missing; the second argument tells the stream how much is
    // really needed.
    stashEnd_ += co_await receive({stash_.data() + stashEnd_, want}, count - stashed(), insideMessage);
  }
}

boost::asio::awaitable<std::size_t> RFBReader::receive(std::span<std::uint8_t> into, std::size_t expected,
                                                     bool insideMessage) {
  std::size_t count = 0;
  // Between messages a server may stay silent for as long as it likes, so that wait has no limit.
  // A timeout of zero or less turns the watch off.
  if (!insideMessage || stallTimeout_.count() <= 0) {
    count = co_await stream_->readSome(into, expected);
  } else {
    // A server that stops in the middle of a message is not coming back: the timer closes
    // the stream, which wakes the read. One timer watches every read and is set again only
    // when it fires, so a body received in a thousand pieces changes no timer.
    readStarted_ = std::chrono::steady_clock::now();
    readPending_ = true;
    if (!stallTimerArmed_) armStallTimer(stallTimeout_);
    // The exception is held back so that a stall is reported as such, not as the read failure that
    // closing the stream causes.
    std::exception_ptr failure;
    try {
      count = co_await stream_->readSome(into, expected);
    } catch (...) {
      failure = std::current_exception();
    }
    // Cleared on success and failure alike, so a timer that fires between reads does nothing.
    readPending_ = false;
    if (stalled_) throw RFBError::network("The server stopped sending in the middle of a message");
    if (failure) std::rethrow_exception(failure);
  }
  if (count == 0) throw RFBError::disconnected();
  // Relaxed is enough for a plain counter that orders no other data.
  bytesReceived_.fetch_add(count, std::memory_order_relaxed);
  co_return count;
}

void RFBReader::armStallTimer(std::chrono::steady_clock::duration after) {
  stallTimerArmed_ = true;
  stallTimer_.expires_after(after);
  // The weak pointer keeps a waiting timer from extending the reader's life. It needs a reader
  // owned by a shared_ptr; otherwise the lock fails and no stall is noticed.
  stallTimer_.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
    const auto self = weak.lock();
    if (!self) return;
    self->stallTimerArmed_ = false;
    if (error || !self->readPending_) return;
    const auto waited = std::chrono::steady_clock::now() - self->readStarted_;
    // The timer may have been set for an earlier read. With a 10 s timeout, armed at 0 and the
    // current read begun at 4, it fires at 10, finds 6 s waited and is set for 4 more.
    if (waited < self->stallTimeout_) {
      self->armStallTimer(self->stallTimeout_ - waited);
      return;
    }
    // Set before the close, so the woken read finds the flag.
    self->stalled_ = true;
    self->stream_->close();
  });
}

boost::asio::awaitable<void> RFBReader::readInto(std::span<std::uint8_t> into) {
  const auto count = into.size();
  if (count == 0) co_return;
  // A small field comes whole from the stash, after a read that may bring what follows.
  if (count <= kSmallestRead) co_await fill(count);
  // A large body is received straight into its place; only what was already stashed is
  // copied.
  std::size_t have = std::min(stashed(), count);
  std::memcpy(into.data(), stashFront(), have);
  consume(have);
  while (have < count) {
    checkCancelled();
    const auto piece = std::min(count - have, kLargestBodyRead);
    // receive may bring less than the piece, so the loop counts what really arrived.
    have += co_await receive(into.subspan(have, piece), piece, true);
  }
}

boost::asio::awaitable<platform::Bytes> RFBReader::readExactly(std::size_t count) {
  // Bytes already stashed, or a small field, are copied out of the stash; anything longer is
  // received into the result itself.
  if (stashed() >= count || count <= kSmallestRead) {
    co_await fill(count);
    platform::Bytes out(stashFront(), stashFront() + count);
    consume(count);
    co_return out;
  }
  platform::Bytes out(count);
  co_await readInto(out);
  co_return out;
}

boost::asio::awaitable<platform::ByteView> RFBReader::readBody(std::size_t count) {
  const auto body = bodies_.take(count);
  co_await readInto(body);
  co_return body;
}

// Discards in steps through the stash, so a long run needs no buffer of its own size.
boost::asio::awaitable<void> RFBReader::skip(std::size_t count) {
  while (count > 0) {
    const auto step = std::min(count, kLargestRead);
    co_await fill(step);
    consume(step);
    count -= step;
  }
}

// Passing false suits the first byte of a message, where waiting is no stall.
boost::asio::awaitable<std::uint8_t> RFBReader::readU8(bool insideMessage) {
  co_await fill(1, insideMessage);
  const auto value = stashFront()[0];
  consume(1);
  co_return value;
}

boost::asio::awaitable<std::uint16_t> RFBReader::readU16() {
  co_await fill(2);
  const auto value = u16({stashFront(), 2}, 0);
  consume(2);
  co_return value;
}

boost::asio::awaitable<std::uint32_t> RFBReader::readU32() {
  co_await fill(4);
  const auto value = u32({stashFront(), 4}, 0);
  consume(4);
  co_return value;
}

boost::asio::awaitable<RFBReader::RectangleHeader> RFBReader::readRectangleHeader() {
  co_await fill(12);
  // This view points into the stash, which a later fill may move, so the fields are copied out
  // before anything else is read.
  const platform::ByteView header(stashFront(), 12);
  const RectangleHeader result{u16(header, 0), u16(header, 2), u16(header, 4), u16(header, 6),
                               static_cast<std::int32_t>(u32(header, 8))};
  consume(12);
  co_return result;
}

boost::asio::awaitable<std::string> RFBReader::readReason() {
  const auto length = co_await readU32();
  // Checked before the text is allocated or read; a length equal to the limit is already refused.
  if (length >= kReasonLimit) throw RFBError::invalidProtocol("Reason length " + std::to_string(length));
  const auto text = co_await readExactly(length);
  co_return decodeText(text);
}

boost::asio::awaitable<platform::ByteView> RFBReader::readCompressed(std::uint32_t maximum) {
  const auto length = co_await readU32();
  // Here the maximum itself is still accepted. A length of zero gives an empty body without
  // another read.
  if (length > maximum) throw RFBError::protocolError("Compressed rectangle is " + std::to_string(length) + " bytes");
  co_return co_await readBody(length);
}

}  // namespace rfb
