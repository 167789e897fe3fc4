#pragma once

// Apple Remote Desktop authentication: a Diffie-Hellman agreement whose shared secret,
// hashed with MD5, keys an AES-128 encryption of the user name and password.

#include <string>
#include <string_view>

#include "platform/bytes.h"
#include "rfb/crypto/rfb_block_crypto.h"

namespace rfb::ARDAuthentication {

struct Material {
  platform::Bytes generator;      // g, big-endian, as received
  platform::Bytes prime;          // p, big-endian, L bytes
  platform::Bytes serverPublic;   // Y, big-endian, L bytes
  platform::Bytes clientPrivate;  // x, big-endian, any length
  std::string username;
  std::string password;
  friend bool operator==(const Material&, const Material&) = default;
};

struct Response {
  platform::Bytes clientPublic;  // g^x mod p, L bytes
  platform::Bytes sharedSecret;  // Y^x mod p, L bytes
  platform::Bytes aesKey;        // MD5 of the shared secret
  platform::Bytes ciphertext;    // the 128-byte credential block under aesKey
  platform::Bytes wireBytes;     // ciphertext, then clientPublic: what the client sends
  friend bool operator==(const Response&, const Response&) = default;
};

// Throws RFBError::protocolError for a prime that is empty, not as long as the server's
// key, longer than 1024 bytes, or even.
Response derive(const Material& material, const RFBBlockCrypto& crypto);

// 128 bytes: the user name's UTF-8 at 0 and the password's at 64, each cut to whole
// characters within 63 bytes; every other byte 0.
platform::Bytes pack(std::string_view username, std::string_view password);

// `length` bytes from the system's secure random source, never all zero; empty below 1.
platform::Bytes randomPrivateKey(int length);

}  // namespace rfb::ARDAuthentication
