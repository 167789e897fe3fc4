#pragma once

// STUN Binding (RFC 5389) as far as the tunnel needs it: the request, telling STUN apart
// from tunnel datagrams on a shared socket, and the mapped address of a success response.
// Pure functions; big-endian, unlike the tunnel's own datagrams.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bytes.h"
#include "tunnel/socket_address.h"

namespace tunnel::STUN {

using Transaction = std::array<std::uint8_t, 12>;

inline constexpr std::uint32_t kMagicCookie = 0x2112A442;
inline constexpr std::size_t kHeaderSize = 20;

struct Response {
  Transaction transaction{};
  SocketAddress address;
};

// 00 01 00 00, the cookie, then `transaction` as given (callers pass 12 bytes).
platform::Bytes request(platform::ByteView transaction);
// At least 20 bytes, the two top bits of byte 0 clear and the cookie at offset 4.
bool isSTUN(platform::ByteView datagram);
// The transaction and mapped address of a Binding Success Response: the first usable
// XOR-MAPPED-ADDRESS, else the first usable MAPPED-ADDRESS. Integrity and fingerprint are
// not checked. Every read is bounded: any input gives a result or nothing.
std::optional<Response> parseResponse(platform::ByteView datagram);

// Callers check that the bytes are there.
inline std::uint16_t bigEndianU16(platform::ByteView bytes, std::size_t at) {
  return static_cast<std::uint16_t>((bytes[at] << 8) | bytes[at + 1]);
}
inline std::uint32_t bigEndianU32(platform::ByteView bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
         (std::uint32_t{bytes[at + 2]} << 8) | bytes[at + 3];
}

}  // namespace tunnel::STUN
