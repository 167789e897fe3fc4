#pragma once

// This device's long-term keys: an Ed25519 key that signs logins and messages, and an
// X25519 key that is the static key of the Noise handshake. The 64-byte serialized form
// (the Ed25519 seed, then the X25519 private key) is the device's secret.

#include <string>

#include "platform/bytes.h"
#include "platform/crypto.h"
#include "tunnel/peer_keys.h"

namespace tunnel {

class DeviceIdentity {
 public:
  static constexpr std::size_t kSerializedSize = 64;

  // A new identity with two fresh random private keys.
  DeviceIdentity();
  // Throws TunnelError::invalidKey unless `serialized` is exactly 64 bytes; the content is
  // not checked otherwise.
  explicit DeviceIdentity(platform::ByteView serialized);
  DeviceIdentity(const DeviceIdentity&) = default;
  DeviceIdentity& operator=(const DeviceIdentity&) = default;
  ~DeviceIdentity();

  const platform::crypto::Key& signing() const { return signing_; }
  const platform::crypto::Key& agreement() const { return agreement_; }

  platform::Bytes serialized() const;
  const PeerKeys& publicKeys() const { return publicKeys_; }
  std::string deviceID() const { return publicKeys_.deviceID(); }
  // The 64-byte Ed25519 signature over `message`.
  platform::Bytes sign(platform::ByteView message) const;

 private:
  void derivePublicKeys();

  platform::crypto::Key signing_{};
  platform::crypto::Key agreement_{};
  PeerKeys publicKeys_;
};

}  // namespace tunnel
