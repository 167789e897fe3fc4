#include "rfb/byte_stream.h"

#include <algorithm>

namespace rfb {

ByteStream::~ByteStream() = default;

boost::asio::awaitable<std::size_t> ByteStream::readSome(std::span<std::uint8_t> into, std::size_t) {
  const auto bytes = co_await read(into.size());
  const auto count = std::min(bytes.size(), into.size());
  std::copy_n(bytes.begin(), count, into.begin());
  co_return count;
}

}  // namespace rfb
