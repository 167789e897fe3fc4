#pragma once

// The cryptographic primitives of the tunnel and the signaling layer, over libsodium.
// Sizes are checked here, before libsodium reads its fixed-size buffers.

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>

#include "platform/bytes.h"

namespace platform::crypto {

inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kSignatureSize = 64;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kDigestSize = 32;

using Key = std::array<std::uint8_t, kKeySize>;
using Digest = std::array<std::uint8_t, kDigestSize>;
using Nonce = std::array<std::uint8_t, kNonceSize>;

// A failure reported by the cryptography library itself (a wrong key size, a low-order point).
class CryptoError : public std::runtime_error {
 public:
  explicit CryptoError(const std::string& what) : std::runtime_error(what) {}
};

// Ed25519 with the 32-byte private key of RFC 8032 (the seed).
Key ed25519PublicKey(ByteView seed);
std::array<std::uint8_t, kSignatureSize> ed25519Sign(ByteView seed, ByteView message);
// False for keys or signatures of the wrong size; never throws.
bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message);

// X25519 of RFC 7748.
Key x25519PublicKey(ByteView privateKey);
// Throws CryptoError for a wrong size or an all-zero shared secret (a low-order point).
Key x25519(ByteView privateKey, ByteView publicKey);

// ChaCha20-Poly1305 IETF (12-byte nonce, 16-byte tag appended to the ciphertext).
Bytes aeadSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associatedData);
std::optional<Bytes> aeadOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView associatedData);
// In-place forms for hot paths: `out` holds plaintext.size() + kTagSize (seal) or
// ciphertext.size() - kTagSize (open) bytes and may alias the input.
void aeadSealInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView plaintext,
                  ByteView associatedData);
bool aeadOpenInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView ciphertext,
                  ByteView associatedData);

Digest sha256(ByteView data);
Digest hmacSha256(ByteView key, ByteView data);

// Incremental SHA-256, for hashing long streams in tests and tools.
class Sha256 {
 public:
  Sha256();
  void update(ByteView data);
  Digest finish();

 private:
  alignas(16) std::array<std::uint8_t, 128> state_{};
};

}  // namespace platform::crypto
