/*
 * Derives a device's text ID from its two public keys, checks key sizes and signatures, and hashes
 * the pair for unordered containers.
 */
#include "tunnel/peer_keys.h"

#include "platform/base32.h"
#include "platform/crypto.h"
#include "platform/hash_combine.h"

namespace tunnel {

std::string PeerKeys::deviceID() const {
  // A copy, so the member stays as it is; swapping the two keys would give another ID.
  platform::Bytes joined = signing;
  platform::append(joined, agreement);
  const auto digest = platform::crypto::sha256(joined);
  // 16 bytes are 128 bits, at 5 bits a character 25.6, hence 26 characters.
  return platform::Base32::encode(platform::ByteView(digest).first(16));
}

bool PeerKeys::isWellFormed() const {
  return signing.size() == platform::crypto::kKeySize && agreement.size() == platform::crypto::kKeySize;
}

bool PeerKeys::verify(platform::ByteView signature, platform::ByteView of) const {
  return platform::crypto::ed25519Verify(signing, signature, of);
}

}  // namespace tunnel

std::size_t std::hash<tunnel::PeerKeys>::operator()(const tunnel::PeerKeys& keys) const noexcept {
  std::size_t seed = 0;
  platform::hashCombineBytes(seed, keys.signing);
  platform::hashCombineBytes(seed, keys.agreement);
  return seed;
}
