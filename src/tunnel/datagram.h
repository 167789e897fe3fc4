#pragma once

// The tunnel's datagram formats, told apart by their first byte, and the order in which a
// received datagram is recognised. Every number is little-endian.
//   handshake init   0x01 ‖ initiator index u32 ‖ Noise message 1
//   handshake reply  0x02 ‖ responder index u32 ‖ initiator index u32 ‖ Noise message 2
//   data             0x03 ‖ receiver index u32 ‖ counter u64 ‖ ciphertext ‖ tag
//   probe            0x04 ‖ 8 random bytes
//   relayed          0xF0 ‖ relay session (16) ‖ role u8 ‖ inner datagram

#include <cstdint>
#include <optional>

#include "platform/bytes.h"

namespace tunnel {

enum class PacketType : std::uint8_t {
  handshakeInit = 0x01,
  handshakeReply = 0x02,
  data = 0x03,
  probe = 0x04,
  relayed = 0xF0,
};

std::optional<PacketType> packetType(std::uint8_t rawValue);

namespace Wire {

inline constexpr std::size_t kInitHeaderSize = 5;
inline constexpr std::size_t kReplyHeaderSize = 9;
inline constexpr std::size_t kDataHeaderSize = 13;
inline constexpr std::size_t kRelayHeaderSize = 18;
inline constexpr std::size_t kRelaySessionSize = 16;
inline constexpr std::size_t kProbeSize = 9;

platform::Bytes probe();
// The writer copies the session bytes as they are; readers take exactly 16.
platform::Bytes relayed(platform::ByteView datagram, platform::ByteView session, std::uint8_t role);
platform::Bytes handshakeInit(std::uint32_t initiatorIndex, platform::ByteView message);
platform::Bytes handshakeReply(std::uint32_t responderIndex, std::uint32_t initiatorIndex,
                               platform::ByteView message);

}  // namespace Wire

struct HandshakeInit {
  std::uint32_t initiatorIndex = 0;
  platform::ByteView message;
};

struct HandshakeReply {
  std::uint32_t responderIndex = 0;
  std::uint32_t initiatorIndex = 0;
  platform::ByteView message;
};

struct DataDatagram {
  std::uint32_t receiverIndex = 0;
  std::uint64_t counter = 0;
  platform::ByteView header;  // type, index and counter: what the tag also authenticates
  platform::ByteView sealed;  // ciphertext and tag
};

// No value when the datagram is too short to hold the head and the least Noise message.
std::optional<HandshakeInit> readHandshakeInit(platform::ByteView datagram);
std::optional<HandshakeReply> readHandshakeReply(platform::ByteView datagram);
// No value when the datagram is too short to hold the head and a tag.
std::optional<DataDatagram> readData(platform::ByteView datagram);

// What a received datagram is, in this order: empty → dropped; STUN → STUN and nothing
// else; 0xF0 → under 19 bytes dropped, else the inner datagram is recognised (not tested
// for STUN or another wrapper); 0x01, 0x02, 0x03 → handshake init, reply, data; probes and
// everything else → dropped.
struct Recognised {
  enum class Kind { dropped, stun, handshakeInit, handshakeReply, data };
  struct Relay {
    platform::ByteView session;  // 16 bytes
    std::uint8_t role = 0;
  };

  Kind kind = Kind::dropped;
  platform::ByteView datagram;  // the inner datagram when relayed
  std::optional<Relay> relay;
};

Recognised recognise(platform::ByteView datagram);

}  // namespace tunnel
