/*
 * Holds two 32-byte private keys and derives the public halves from them. Both constructors fill
 * the private keys first and then call derivePublicKeys(), so the public keys match them from the
 * start; signing and serializing only read.
 */
#include "tunnel/device_identity.h"

#include <sodium.h>

#include <algorithm>

#include "platform/random.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

DeviceIdentity::DeviceIdentity() {
  platform::randomFill(signing_);
  platform::randomFill(agreement_);
  derivePublicKeys();
}

DeviceIdentity::DeviceIdentity(platform::ByteView serialized) {
  // This check must come first: the copies below read bytes 0 to 31 and 32 to 63 without looking
  // at the size.
  if (serialized.size() != kSerializedSize) throw TunnelError::invalidKey();
  std::copy_n(serialized.begin(), 32, signing_.begin());
  std::copy_n(serialized.begin() + 32, 32, agreement_.begin());
  derivePublicKeys();
}

// sodium_memzero, because a compiler may drop a plain fill of memory that is about to die.
DeviceIdentity::~DeviceIdentity() {
  sodium_memzero(signing_.data(), signing_.size());
  sodium_memzero(agreement_.data(), agreement_.size());
}

void DeviceIdentity::derivePublicKeys() {
  const auto signingPublic = platform::crypto::ed25519PublicKey(signing_);
  const auto agreementPublic = platform::crypto::x25519PublicKey(agreement_);
  publicKeys_ = PeerKeys(platform::Bytes(signingPublic.begin(), signingPublic.end()),
                         platform::Bytes(agreementPublic.begin(), agreementPublic.end()));
}

platform::Bytes DeviceIdentity::serialized() const {
  platform::Bytes out(signing_.begin(), signing_.end());
  platform::append(out, agreement_);
  return out;
}

platform::Bytes DeviceIdentity::sign(platform::ByteView message) const {
  const auto signature = platform::crypto::ed25519Sign(signing_, message);
  return platform::Bytes(signature.begin(), signature.end());
}

}  // namespace tunnel
