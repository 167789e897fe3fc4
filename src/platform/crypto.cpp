/*
 * Wraps libsodium's signatures, key agreement, authenticated encryption and hashing in functions
 * over byte views. Keys, nonces and signatures of fixed size are measured first, because libsodium
 * takes bare pointers and reads fixed lengths from them. Signing, key agreement and sealing throw
 * CryptoError for a wrong size, while verifying and opening answer it like a failed check. The
 * free functions call ensureSodium first, except the two Into forms, which leave that to their
 * caller.
 */
#include "platform/crypto.h"

#include <sodium.h>

#include <cstring>

#include "platform/sodium_init.h"

namespace platform::crypto {
namespace {

// `what` opens the error text, as in "X25519 public key: expected 32 bytes, got 31"; the bytes
// themselves never appear in it.
void requireSize(ByteView bytes, std::size_t size, const char* what) {
  if (bytes.size() != size) {
    throw CryptoError(std::string(what) + ": expected " + std::to_string(size) + " bytes, got " +
                      std::to_string(bytes.size()));
  }
}

// Sha256 keeps this state in a raw 128-byte member, which spares crypto.h the libsodium header; a
// larger state would overrun it.
static_assert(sizeof(crypto_hash_sha256_state) <= 128);

}  // namespace

Key ed25519PublicKey(ByteView seed) {
  ensureSodium();
  requireSize(seed, crypto_sign_SEEDBYTES, "Ed25519 private key");
  Key pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  // libsodium's secret key contains the seed, so this stack copy is wiped before returning.
  sodium_memzero(sk.data(), sk.size());
  return pk;
}

std::array<std::uint8_t, kSignatureSize> ed25519Sign(ByteView seed, ByteView message) {
  ensureSodium();
  requireSize(seed, crypto_sign_SEEDBYTES, "Ed25519 private key");
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  // Signing needs libsodium's 64-byte secret key, which is derived from the seed again on each
  // call; `pk` is only a by-product.
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  std::array<std::uint8_t, kSignatureSize> signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return signature;
}

bool ed25519Verify(ByteView publicKey, ByteView signature, ByteView message) {
  ensureSodium();
  if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES) return false;
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

Key x25519PublicKey(ByteView privateKey) {
  ensureSodium();
  requireSize(privateKey, crypto_scalarmult_SCALARBYTES, "X25519 private key");
  Key pk;
  crypto_scalarmult_base(pk.data(), privateKey.data());
  return pk;
}

Key x25519(ByteView privateKey, ByteView publicKey) {
  ensureSodium();
  requireSize(privateKey, crypto_scalarmult_SCALARBYTES, "X25519 private key");
  requireSize(publicKey, crypto_scalarmult_BYTES, "X25519 public key");
  Key shared;
  // An all-zero result does not depend on the private key, so it must not be used as a secret;
  // libsodium reports it with a non-zero return.
  if (crypto_scalarmult(shared.data(), privateKey.data(), publicKey.data()) != 0) {
    throw CryptoError("X25519: the shared secret is all zero");
  }
  return shared;
}

// The caller must bring a fresh nonce for each message under the same key; none is made or
// remembered here.
void aeadSealInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView plaintext,
                  ByteView associatedData) {
  requireSize(key, crypto_aead_chacha20poly1305_ietf_KEYBYTES, "ChaCha20-Poly1305 key");
  requireSize(nonce, crypto_aead_chacha20poly1305_ietf_NPUBBYTES, "ChaCha20-Poly1305 nonce");
  // The tag follows the ciphertext, so 100 bytes of plaintext need exactly 116 bytes of output.
  if (out.size() != plaintext.size() + kTagSize) throw CryptoError("ChaCha20-Poly1305: wrong output size");
  unsigned long long written = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &written, plaintext.data(), plaintext.size(),
                                            associatedData.data(), associatedData.size(), nullptr,
                                            nonce.data(), key.data());
}

bool aeadOpenInto(std::span<std::uint8_t> out, ByteView key, ByteView nonce, ByteView ciphertext,
                  ByteView associatedData) {
  // The order matters: the ciphertext is known to hold a tag before the tag size is subtracted,
  // since the unsigned difference would wrap otherwise.
  if (key.size() != crypto_aead_chacha20poly1305_ietf_KEYBYTES ||
      nonce.size() != crypto_aead_chacha20poly1305_ietf_NPUBBYTES || ciphertext.size() < kTagSize ||
      out.size() != ciphertext.size() - kTagSize) {
    return false;
  }
  unsigned long long written = 0;
  // Zero means that the tag matched the key, nonce, ciphertext and associated data. A false result
  // does not tell which of them was wrong, and `out` then holds no plaintext to use.
  return crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, ciphertext.data(),
                                                   ciphertext.size(), associatedData.data(),
                                                   associatedData.size(), nonce.data(), key.data()) == 0;
}

Bytes aeadSeal(ByteView key, ByteView nonce, ByteView plaintext, ByteView associatedData) {
  ensureSodium();
  Bytes out(plaintext.size() + kTagSize);
  aeadSealInto(out, key, nonce, plaintext, associatedData);
  return out;
}

std::optional<Bytes> aeadOpen(ByteView key, ByteView nonce, ByteView ciphertext, ByteView associatedData) {
  ensureSodium();
  // Must come before the subtraction below, which would wrap for 10 bytes and ask for an enormous
  // buffer. Exactly 16 bytes are allowed: a valid tag alone opens to empty Bytes, not to nullopt.
  if (ciphertext.size() < kTagSize) return std::nullopt;
  Bytes out(ciphertext.size() - kTagSize);
  if (!aeadOpenInto(out, key, nonce, ciphertext, associatedData)) return std::nullopt;
  return out;
}

Digest sha256(ByteView data) {
  ensureSodium();
  Digest digest;
  crypto_hash_sha256(digest.data(), data.data(), data.size());
  return digest;
}

// Uses the multi-part calls because they accept a key of any length, while libsodium's one-shot
// form reads a fixed 32 bytes.
Digest hmacSha256(ByteView key, ByteView data) {
  ensureSodium();
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, data.data(), data.size());
  Digest digest;
  crypto_auth_hmacsha256_final(&state, digest.data());
  // The state is derived from the key, so it is wiped like one.
  sodium_memzero(&state, sizeof state);
  return digest;
}

Sha256::Sha256() {
  ensureSodium();
  crypto_hash_sha256_init(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()));
}

void Sha256::update(ByteView data) {
  crypto_hash_sha256_update(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), data.data(), data.size());
}

// Ends this object's use: nothing sets the state up again, so another hash needs a new Sha256.
Digest Sha256::finish() {
  Digest digest;
  crypto_hash_sha256_final(reinterpret_cast<crypto_hash_sha256_state*>(state_.data()), digest.data());
  return digest;
}

}  // namespace platform::crypto
