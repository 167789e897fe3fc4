/*
 * Writes and reads the tunnel's datagrams. The writers return buffers of their own, while the
 * readers and recognise() return views into the datagram they were given, which must outlive the
 * result. A received datagram goes through recognise() first, which removes a relay wrapper and
 * names the kind from the first byte; the matching read function then checks the length of the
 * inner datagram and splits it.
 */
#include "tunnel/datagram.h"

#include "platform/crypto.h"
#include "platform/little_endian.h"
#include "platform/random.h"
#include "tunnel/noise_ik.h"
#include "tunnel/stun.h"

namespace tunnel {

// Goes through the known values, so an unknown byte gives no value where a cast would give a
// PacketType without a name.
std::optional<PacketType> packetType(std::uint8_t rawValue) {
  switch (rawValue) {
    case 0x01: return PacketType::handshakeInit;
    case 0x02: return PacketType::handshakeReply;
    case 0x03: return PacketType::data;
    case 0x04: return PacketType::probe;
    case 0xF0: return PacketType::relayed;
    default: return std::nullopt;
  }
}

namespace Wire {

platform::Bytes probe() {
  platform::Bytes out(kProbeSize);
  out[0] = static_cast<std::uint8_t>(PacketType::probe);
  // The random bytes start after the type byte, which must stay as set.
  platform::randomFill(std::span(out).subspan(1));
  return out;
}

platform::Bytes relayed(platform::ByteView datagram, platform::ByteView session, std::uint8_t role) {
  platform::Bytes out;
  // The 2 extra bytes are the type and the role.
  out.reserve(2 + session.size() + datagram.size());
  out.push_back(static_cast<std::uint8_t>(PacketType::relayed));
  platform::append(out, session);
  out.push_back(role);
  platform::append(out, datagram);
  return out;
}

platform::Bytes handshakeInit(std::uint32_t initiatorIndex, platform::ByteView message) {
  platform::Bytes out;
  out.reserve(kInitHeaderSize + message.size());
  out.push_back(static_cast<std::uint8_t>(PacketType::handshakeInit));
  appendU32(out, initiatorIndex);
  platform::append(out, message);
  return out;
}

platform::Bytes handshakeReply(std::uint32_t responderIndex, std::uint32_t initiatorIndex,
                               platform::ByteView message) {
  platform::Bytes out;
  out.reserve(kReplyHeaderSize + message.size());
  out.push_back(static_cast<std::uint8_t>(PacketType::handshakeReply));
  // The sender's own index comes first and the one it answers second; readHandshakeReply() takes
  // them from offsets 1 and 5 in that order.
  appendU32(out, responderIndex);
  appendU32(out, initiatorIndex);
  platform::append(out, message);
  return out;
}

}  // namespace Wire

std::optional<HandshakeInit> readHandshakeInit(platform::ByteView datagram) {
  // The length is tested first, so an empty datagram never reaches datagram[0] and the index at
  // bytes 1 to 4 is there to read. The same order holds in the two readers below.
  if (datagram.size() < Wire::kInitHeaderSize + NoiseIK::kMessage1Minimum ||
      datagram[0] != static_cast<std::uint8_t>(PacketType::handshakeInit)) {
    return std::nullopt;
  }
  return HandshakeInit{*Wire::u32(datagram, 1), datagram.subspan(Wire::kInitHeaderSize)};
}

std::optional<HandshakeReply> readHandshakeReply(platform::ByteView datagram) {
  if (datagram.size() < Wire::kReplyHeaderSize + NoiseIK::kMessage2Minimum ||
      datagram[0] != static_cast<std::uint8_t>(PacketType::handshakeReply)) {
    return std::nullopt;
  }
  return HandshakeReply{*Wire::u32(datagram, 1), *Wire::u32(datagram, 5), datagram.subspan(Wire::kReplyHeaderSize)};
}

std::optional<DataDatagram> readData(platform::ByteView datagram) {
  // A datagram with an empty ciphertext passes, as the tag alone fills the minimum.
  if (datagram.size() < Wire::kDataHeaderSize + platform::crypto::kTagSize ||
      datagram[0] != static_cast<std::uint8_t>(PacketType::data)) {
    return std::nullopt;
  }
  // The index is bytes 1 to 4 and the counter bytes 5 to 12. The header view covers all 13 bytes
  // from the type on, and the sealed part starts right behind it.
  return DataDatagram{*Wire::u32(datagram, 1), *Wire::u64(datagram, 5), datagram.first(Wire::kDataHeaderSize),
                      datagram.subspan(Wire::kDataHeaderSize)};
}

Recognised recognise(platform::ByteView datagram) {
  Recognised result;
  if (datagram.empty()) return result;
  // Tested before the tunnel's own types, so whatever isSTUN() accepts is never read as one of
  // them.
  if (STUN::isSTUN(datagram)) {
    result.kind = Recognised::Kind::stun;
    result.datagram = datagram;
    return result;
  }
  platform::ByteView inner = datagram;
  if (inner[0] == static_cast<std::uint8_t>(PacketType::relayed)) {
    // The wrapper is 18 bytes, and one more must follow: inner[0] is read again once the wrapper
    // is off.
    if (inner.size() < Wire::kRelayHeaderSize + 1) return result;
    // The session is bytes 1 to 16 and the role is byte 17.
    result.relay = Recognised::Relay{inner.subspan(1, Wire::kRelaySessionSize), inner[1 + Wire::kRelaySessionSize]};
    inner = inner.subspan(Wire::kRelayHeaderSize);
  }
  result.datagram = inner;
  // Only the type byte is looked at here: a single byte 0x03 counts as data, and readData() then
  // refuses it for its length.
  switch (inner[0]) {
    case static_cast<std::uint8_t>(PacketType::handshakeInit): result.kind = Recognised::Kind::handshakeInit; break;
    case static_cast<std::uint8_t>(PacketType::handshakeReply): result.kind = Recognised::Kind::handshakeReply; break;
    case static_cast<std::uint8_t>(PacketType::data): result.kind = Recognised::Kind::data; break;
    // Starts afresh, since the datagram and perhaps the relay are already filled in. A wrapper
    // inside a wrapper also ends here.
    default: result = Recognised{}; break;
  }
  return result;
}

}  // namespace tunnel
