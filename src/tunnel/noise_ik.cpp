/*
 * Both sides of the Noise IK handshake, in which the initiator knows the responder's static key
 * beforehand. The Initiator's constructor builds the first message, respond opens it and produces
 * the reply, and finish opens that reply. Both sides must feed the same values into SymmetricState
 * in the same order, since its hash is authenticated with every sealed part and a difference makes
 * the next opening fail. At the end both hold the same two transport keys, in swapped order, and
 * the same handshake hash.
 */
#include "tunnel/noise_ik.h"

#include <algorithm>

#include "platform/little_endian.h"
#include "platform/random.h"
#include "tunnel/tunnel_error.h"

namespace tunnel::NoiseIK {
namespace crypto = platform::crypto;

namespace {

Key freshPrivateKey() {
  Key key;
  platform::randomFill(key);
  return key;
}

Key publicKey(const Key& privateKey) { return crypto::x25519PublicKey(privateKey); }

// Split: the first key is the initiator's sending key, the second the responder's.
TransportKeys split(const SymmetricState& state, bool initiator) {
  auto [k1, k2] = hkdf(state.chainingKey, {});
  return initiator ? TransportKeys{k1, k2} : TransportKeys{k2, k1};
}

}  // namespace

// Four zero bytes, then the counter in eight bytes, little-endian: counter 1 sets byte 4 to 1 and
// leaves the rest zero.
crypto::Nonce nonce(std::uint64_t counter) {
  crypto::Nonce out{};
  Wire::putU64(out.data() + 4, counter);
  return out;
}

// HKDF with two outputs and no info: the chaining key is the salt, and the second output is the
// HMAC of the first output's 32 bytes followed by 0x02, hence 33 bytes.
std::pair<Key, Key> hkdf(ByteView chainingKey, ByteView inputKeyMaterial) {
  const Key temp = crypto::hmacSha256(chainingKey, inputKeyMaterial);
  const std::uint8_t one = 0x01;
  const Key out1 = crypto::hmacSha256(temp, ByteView(&one, 1));
  std::array<std::uint8_t, 33> second;
  std::copy(out1.begin(), out1.end(), second.begin());
  second[32] = 0x02;
  return {out1, crypto::hmacSha256(temp, second)};
}

Key dh(const Key& privateKey, ByteView publicKey) { return crypto::x25519(privateKey, publicKey); }

// No key is set yet, so until the first mixKey encryptAndHash and decryptAndHash pass data through
// in the clear and only hash it.
SymmetricState::SymmetricState() {
  static_assert(protocolName.size() == 32, "a 32-byte name is the initial hash itself");
  std::copy(protocolName.begin(), protocolName.end(), hash.begin());
  chainingKey = hash;
}

void SymmetricState::mixHash(ByteView data) {
  crypto::Sha256 hasher;
  hasher.update(hash);
  hasher.update(data);
  hash = hasher.finish();
}

void SymmetricState::mixKey(ByteView inputKeyMaterial) {
  auto [out1, out2] = hkdf(chainingKey, inputKeyMaterial);
  chainingKey = out1;
  key = out2;
  // The counter may restart because the key is new; no key meets the same nonce twice.
  nonce = 0;
}

Bytes SymmetricState::encryptAndHash(ByteView plaintext) {
  if (!key) {
    mixHash(plaintext);
    return Bytes(plaintext.begin(), plaintext.end());
  }
  // The hash so far is the associated data, which binds this part to all that came before. The
  // ciphertext is mixed in afterwards, because that is what the other side can hash as well.
  Bytes sealed = crypto::aeadSeal(*key, NoiseIK::nonce(nonce), plaintext, hash);
  ++nonce;
  mixHash(sealed);
  return sealed;
}

Bytes SymmetricState::decryptAndHash(ByteView data) {
  if (!key) {
    mixHash(data);
    return Bytes(data.begin(), data.end());
  }
  // Both failures throw before the nonce and the hash move on, so a rejected part leaves the state
  // as it was.
  if (data.size() < crypto::kTagSize) throw TunnelError::handshakeFailed();
  auto opened = crypto::aeadOpen(*key, NoiseIK::nonce(nonce), data, hash);
  if (!opened) throw TunnelError::handshakeFailed();
  ++nonce;
  mixHash(data);
  return std::move(*opened);
}

Initiator::Initiator(const Key& staticKey, ByteView responder, ByteView payload)
    : Initiator(staticKey, responder, payload, platform::view(NoiseIK::prologue), freshPrivateKey()) {}

// The ephemeral key must be new for each handshake; the constructor above draws one.
Initiator::Initiator(const Key& staticKey, ByteView responder, ByteView payload, ByteView prologue,
                     const Key& ephemeral)
    : ephemeral(ephemeral), staticKey(staticKey) {
  if (responder.size() != crypto::kKeySize) throw crypto::CryptoError("X25519 public key: expected 32 bytes");
  state.mixHash(prologue);
  // The responder's key is hashed but not sent. The responder hashes its own public key at this
  // point, so a message made for another key does not open.
  state.mixHash(responder);
  const Key ephemeralPublic = publicKey(ephemeral);
  message.reserve(kMessage1Minimum + payload.size());
  platform::append(message, ephemeralPublic);
  state.mixHash(ephemeralPublic);
  state.mixKey(dh(ephemeral, responder));
  platform::append(message, state.encryptAndHash(publicKey(staticKey)));
  state.mixKey(dh(staticKey, responder));
  platform::append(message, state.encryptAndHash(payload));
}

Initiator::Result Initiator::finish(ByteView reply) const {
  if (reply.size() < kMessage2Minimum) throw TunnelError::handshakeFailed();
  // Works on a copy, so a reply that fails to open leaves the initiator able to try another.
  SymmetricState working = state;
  const ByteView responderEphemeral = reply.first(crypto::kKeySize);
  working.mixHash(responderEphemeral);
  working.mixKey(dh(ephemeral, responderEphemeral));
  working.mixKey(dh(staticKey, responderEphemeral));
  Bytes payload = working.decryptAndHash(reply.subspan(crypto::kKeySize));
  return Result{split(working, true), std::move(payload), working.hash};
}

ResponderResult respond(const Key& staticKey, ByteView message, ByteView replyPayload, const Accept& accept) {
  return respond(staticKey, message, replyPayload, accept, platform::view(NoiseIK::prologue), freshPrivateKey());
}

ResponderResult respond(const Key& staticKey, ByteView message, ByteView replyPayload, const Accept& accept,
                        ByteView prologue, const Key& ephemeral) {
  if (message.size() < kMessage1Minimum) throw TunnelError::handshakeFailed();
  SymmetricState state;
  state.mixHash(prologue);
  state.mixHash(publicKey(staticKey));
  const ByteView initiatorEphemeral = message.first(crypto::kKeySize);
  state.mixHash(initiatorEphemeral);
  state.mixKey(dh(staticKey, initiatorEphemeral));
  // Bytes 0 to 31 are the ephemeral key, the next 48 the sealed static key (32 plus a 16-byte
  // tag), so the payload starts at 80.
  Bytes initiatorStatic = state.decryptAndHash(message.subspan(32, 48));
  state.mixKey(dh(staticKey, initiatorStatic));
  Bytes payload = state.decryptAndHash(message.subspan(80));
  // By now the payload has opened under a key that also depends on the initiator's static key, so
  // its identity is proven. Only a throw from the callback stops the reply; a returned value is
  // ignored.
  if (accept) accept(initiatorStatic, payload);

  ResponderResult result;
  const Key ephemeralPublic = publicKey(ephemeral);
  result.reply.reserve(kMessage2Minimum + replyPayload.size());
  platform::append(result.reply, ephemeralPublic);
  state.mixHash(ephemeralPublic);
  // The same two secrets that finish mixes in, computed from the other side and in the same order:
  // ephemeral with ephemeral, then the initiator's static key with this ephemeral.
  state.mixKey(dh(ephemeral, initiatorEphemeral));
  state.mixKey(dh(ephemeral, initiatorStatic));
  platform::append(result.reply, state.encryptAndHash(replyPayload));
  result.initiatorStatic = std::move(initiatorStatic);
  result.payload = std::move(payload);
  result.keys = split(state, false);
  result.handshakeHash = state.hash;
  return result;
}

}  // namespace tunnel::NoiseIK
