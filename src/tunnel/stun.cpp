/*
 * Builds Binding requests and extracts the mapped address from success responses. parseResponse
 * checks the header through isSTUN, then walks the attributes and hands address values to
 * decodeAddress. No state is kept, so matching the returned transaction to a waiting request is
 * the caller's part.
 */
#include "tunnel/stun.h"

#include <algorithm>

namespace tunnel::STUN {
namespace {

constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kMappedAddress = 0x0001;
constexpr std::uint16_t kXorMappedAddress = 0x0020;
constexpr std::uint8_t kFamilyIPv4 = 0x01;
constexpr std::uint8_t kFamilyIPv6 = 0x02;

// The value starts at `at` and holds `length` bytes, all inside `datagram`.
std::optional<SocketAddress> decodeAddress(platform::ByteView datagram, std::size_t at, std::size_t length,
                                           bool xored, const Transaction& transaction) {
  // Eight bytes cover the family, the port and an IPv4 address; IPv6 needs 20, which its own
  // branch checks.
  if (length < 8) return std::nullopt;
  const std::uint8_t family = datagram[at + 1];
  std::uint16_t port = bigEndianU16(datagram, at + 2);
  // The port is masked with the cookie's upper half, 0x2112: a port of 0x1234 travels as 0x3326.
  if (xored) port ^= static_cast<std::uint16_t>(kMagicCookie >> 16);
  std::array<std::uint8_t, 16> key;
  // The mask is the cookie in network order followed by the transaction. IPv4 uses its first 4
  // bytes, IPv6 all 16.
  for (int i = 0; i < 4; ++i) key[i] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::copy(transaction.begin(), transaction.end(), key.begin() + 4);
  if (family == kFamilyIPv6) {
    if (length < 20) return std::nullopt;
    SocketAddress address;
    for (std::size_t i = 0; i < 16; ++i) address.bytes[i] = datagram[at + 4 + i] ^ (xored ? key[i] : 0);
    address.port = port;
    return address;
  }
  if (family == kFamilyIPv4) {
    std::array<std::uint8_t, 4> v4;
    for (std::size_t i = 0; i < 4; ++i) v4[i] = datagram[at + 4 + i] ^ (xored ? key[i] : 0);
    return SocketAddress::ipv4(v4, port);
  }
  return std::nullopt;
}

}  // namespace

platform::Bytes request(platform::ByteView transaction) {
  // Type, a length of 0, then the cookie.
  constexpr std::array<std::uint8_t, 8> head{kBindingRequest >> 8, kBindingRequest & 0xff, 0x00, 0x00,
                                             0x21, 0x12, 0xA4, 0x42};
  platform::Bytes out(head.size() + transaction.size());
  std::copy(head.begin(), head.end(), out.begin());
  std::copy(transaction.begin(), transaction.end(), out.begin() + head.size());
  return out;
}

bool isSTUN(platform::ByteView datagram) {
  return datagram.size() >= kHeaderSize && datagram[0] < 0x40 && bigEndianU32(datagram, 4) == kMagicCookie;
}

std::optional<Response> parseResponse(platform::ByteView datagram) {
  if (!isSTUN(datagram) || bigEndianU16(datagram, 0) != kBindingSuccess) return std::nullopt;
  // Bytes after the declared end are tolerated, but a datagram shorter than it declares is
  // refused.
  const std::size_t declaredEnd = kHeaderSize + bigEndianU16(datagram, 2);
  if (datagram.size() < declaredEnd) return std::nullopt;
  Response response;
  std::copy_n(datagram.begin() + 8, response.transaction.size(), response.transaction.begin());
  if (declaredEnd - kHeaderSize <= 3) return std::nullopt;

  std::optional<SocketAddress> mapped;
  std::size_t header = kHeaderSize;
  std::size_t value = header + 4;
  // `value` never passes the declared end, which lies inside the datagram: the header
  // before it is always readable.
  while (value <= declaredEnd) {
    const std::uint16_t type = bigEndianU16(datagram, header);
    const std::size_t length = bigEndianU16(datagram, header + 2);
    // decodeAddress knows nothing of the datagram's size, so a value running past it ends the walk
    // here. A plain address found earlier still counts.
    if (value + length > datagram.size()) break;
    if (type == kXorMappedAddress) {
      // An XOR address that does not decode is passed over, and the walk goes on.
      if (auto address = decodeAddress(datagram, value, length, true, response.transaction)) {
        response.address = *address;
        return response;
      }
    } else if (type == kMappedAddress && !mapped) {
      // Only a fallback, so the walk continues in case an XOR address follows.
      mapped = decodeAddress(datagram, value, length, false, response.transaction);
    }
    // Values are padded to 4 bytes: a length of 5 advances by 8. Even a length of 0 moves on by
    // the next header, so the loop ends.
    header = value + ((length + 3) & ~std::size_t{3});
    value = header + 4;
  }
  if (!mapped) return std::nullopt;
  response.address = *mapped;
  return response;
}

}  // namespace tunnel::STUN
