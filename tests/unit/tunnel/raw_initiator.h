#pragma once

// A hand-made dialing side over a plain socket: builds handshake inits with chosen
// timestamps, reads the replies, and seals data packets with the resulting keys.

#include <optional>

#include "platform/bytes.h"
#include "platform/little_endian.h"
#include "support/udp_peer.h"
#include "tunnel/datagram.h"
#include "tunnel/device_identity.h"
#include "tunnel/noise_ik.h"
#include "tunnel/stream/reliable_stream.h"
#include "tunnel/transport_cipher.h"

namespace tunnel::testing {

inline platform::Bytes timestampPayload(std::uint64_t nanoseconds) {
  platform::Bytes out;
  Wire::appendU64(out, nanoseconds);
  return out;
}

struct RawInitiator {
  DeviceIdentity identity;
  testing_support::UdpPeer socket;

  struct Handshake {
    std::uint32_t index;
    NoiseIK::Initiator initiator;
    platform::Bytes packet;
  };

  Handshake init(const PeerKeys& responder, std::uint64_t timestamp, std::uint32_t index = 7) const {
    NoiseIK::Initiator initiator(identity.agreement(), responder.agreement, timestampPayload(timestamp));
    auto packet = Wire::handshakeInit(index, initiator.message);
    return {index, std::move(initiator), std::move(packet)};
  }

  // The session of a reply to `handshake`, with its keys and the responder's index.
  struct Session {
    std::uint32_t remoteIndex;
    TransportCipher cipher;
  };
  static std::optional<Session> accept(const Handshake& handshake, platform::ByteView reply) {
    const auto read = readHandshakeReply(reply);
    if (!read || read->initiatorIndex != handshake.index) return std::nullopt;
    try {
      return Session{read->responderIndex, TransportCipher(handshake.initiator.finish(read->message).keys)};
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
};

// A PING segment: the smallest segment that confirms a session.
inline platform::Bytes pingSegment() { return {0x04}; }

}  // namespace tunnel::testing
