#pragma once

// Another device's two raw public keys, as pairing records and messages carry them. The
// byte strings may have any length; isWellFormed() tells whether both are 32 bytes.

#include <cstddef>
#include <functional>
#include <string>

#include "platform/base64.h"
#include "platform/bytes.h"
#include "tunnel/json_fields.h"

namespace tunnel {

struct PeerKeys {
  platform::Bytes signing;    // Ed25519 public key
  platform::Bytes agreement;  // X25519 public key

  PeerKeys() = default;
  PeerKeys(platform::Bytes signing, platform::Bytes agreement)
      : signing(std::move(signing)), agreement(std::move(agreement)) {}

  // 26 characters of lower-case Base32: the first 16 bytes of SHA-256(signing ‖ agreement).
  // Computed over whatever bytes are there; callers that take keys from outside check
  // isWellFormed() first.
  std::string deviceID() const;
  bool isWellFormed() const;
  // False for a malformed key or signature and for a signature over other bytes; never throws.
  bool verify(platform::ByteView signature, platform::ByteView of) const;

  friend bool operator==(const PeerKeys&, const PeerKeys&) = default;
};

// {"signing": base64, "agreement": base64}; both keys required, others ignored, lengths
// not checked.
template <typename Json>
void to_json(Json& json, const PeerKeys& keys) {
  json = Json::object();
  json["signing"] = platform::base64Encode(keys.signing);
  json["agreement"] = platform::base64Encode(keys.agreement);
}

template <typename Json>
void from_json(const Json& json, PeerKeys& keys) {
  keys = PeerKeys(json_fields::base64(json, "signing"), json_fields::base64(json, "agreement"));
}

}  // namespace tunnel

template <>
struct std::hash<tunnel::PeerKeys> {
  std::size_t operator()(const tunnel::PeerKeys& keys) const noexcept;
};
