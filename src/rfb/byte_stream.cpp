/*
 * Fallbacks for streams that supply only the pure virtual calls: readSome goes through read and
 * one copy, delivery reports nothing, and ended waits for cancellation.
 */
#include "rfb/byte_stream.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace rfb {

ByteStream::~ByteStream() = default;

boost::asio::awaitable<std::size_t> ByteStream::readSome(std::span<std::uint8_t> into, std::size_t) {
  const auto bytes = co_await read(into.size());
  const auto count = std::min(bytes.size(), into.size());
  std::copy_n(bytes.begin(), count, into.begin());
  co_return count;
}

boost::asio::awaitable<std::optional<ByteStream::Delivery>> ByteStream::delivery() { co_return std::nullopt; }

boost::asio::awaitable<void> ByteStream::ended() {
  // The clock's latest time point is never reached in practice, so cancelling the awaiting task is
  // what ends this wait.
  boost::asio::steady_timer never(co_await boost::asio::this_coro::executor, boost::asio::steady_timer::time_point::max());
  co_await never.async_wait(boost::asio::use_awaitable);
}

}  // namespace rfb
