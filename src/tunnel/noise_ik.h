#pragma once

// The Noise IK handshake, Noise_IK_25519_ChaChaPoly_SHA256: the dialing side (initiator)
// knows the answering side's static key in advance; one round trip gives both a pair of
// transport keys. Pure computation on values, no input or output.
//
// The system always uses its own prologue and fresh ephemeral keys; the overloads that take
// both as parameters exist so that published vectors can be reproduced byte for byte.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/bytes.h"
#include "platform/crypto.h"

namespace tunnel::NoiseIK {

using platform::ByteView;
using platform::Bytes;
using Key = platform::crypto::Key;

inline constexpr std::string_view protocolName = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view prologue = "zezudazudo-tunnel-v1";

// Message 1 without payload: e (32), the encrypted static key (32 + 16), the payload tag.
inline constexpr std::size_t kMessage1Minimum = 96;
// Message 2 without payload: e (32), the payload tag.
inline constexpr std::size_t kMessage2Minimum = 48;

struct SymmetricState {
  Key chainingKey{};
  Key hash{};
  std::optional<Key> key;
  std::uint64_t nonce = 0;

  SymmetricState();
  void mixHash(ByteView data);
  void mixKey(ByteView inputKeyMaterial);
  Bytes encryptAndHash(ByteView plaintext);
  // Throws TunnelError::handshakeFailed for data under 16 bytes or a failed tag; on failure
  // neither `nonce` nor `hash` changes.
  Bytes decryptAndHash(ByteView data);
};

struct TransportKeys {
  Key send{};
  Key receive{};
};

struct Initiator {
  struct Result {
    TransportKeys keys;
    Bytes payload;
    Key handshakeHash{};
  };

  SymmetricState state;
  Key ephemeral{};
  Key staticKey{};
  Bytes message;  // message 1, ready to send

  // `responder` is the responder's raw static public key; a key the platform refuses
  // throws its error unchanged.
  Initiator(const Key& staticKey, ByteView responder, ByteView payload);
  Initiator(const Key& staticKey, ByteView responder, ByteView payload, ByteView prologue, const Key& ephemeral);

  // Works on a copy of `state`: one initiator may be offered several replies.
  // Throws TunnelError::handshakeFailed for a short or unauthentic message 2.
  Result finish(ByteView reply) const;
};

struct ResponderResult {
  Bytes initiatorStatic;  // raw X25519 public key, as decrypted from message 1
  Bytes payload;
  TransportKeys keys;
  Bytes reply;  // message 2, ready to send
  Key handshakeHash{};
};

// Called once, after message 1 is fully decrypted and before anything of message 2 is
// made; what it throws ends respond() unchanged, with no reply.
using Accept = std::function<void(ByteView initiatorStatic, ByteView payload)>;

// Throws TunnelError::handshakeFailed for a short or unauthentic message 1.
ResponderResult respond(const Key& staticKey, ByteView message, ByteView replyPayload, const Accept& accept);
ResponderResult respond(const Key& staticKey, ByteView message, ByteView replyPayload, const Accept& accept,
                        ByteView prologue, const Key& ephemeral);

// 4 zero bytes, then the counter little-endian.
platform::crypto::Nonce nonce(std::uint64_t counter);
std::pair<Key, Key> hkdf(ByteView chainingKey, ByteView inputKeyMaterial);
Key dh(const Key& privateKey, ByteView publicKey);

}  // namespace tunnel::NoiseIK
