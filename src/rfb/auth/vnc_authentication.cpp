#include "rfb/auth/vnc_authentication.h"

#include <algorithm>

#include "rfb/precondition.h"

namespace rfb::VNCAuthentication {

std::uint8_t reverseBits(std::uint8_t byte) {
  std::uint8_t out = 0;
  for (int i = 0; i < 8; ++i) out = static_cast<std::uint8_t>(out | (((byte >> i) & 1) << (7 - i)));
  return out;
}

std::array<std::uint8_t, 8> desKey(std::string_view password) {
  // DES ignores the lowest bit of each key byte; mirrored, that is the password byte's highest.
  std::array<std::uint8_t, 8> key{};
  const std::size_t n = std::min<std::size_t>(password.size(), 8);
  for (std::size_t i = 0; i < n; ++i) key[i] = reverseBits(static_cast<std::uint8_t>(password[i]));
  return key;
}

platform::Bytes response(std::string_view password, platform::ByteView challenge, const RFBBlockCrypto& crypto) {
  require(challenge.size() == 16, "VNC challenge is not 16 bytes");
  const auto key = desKey(password);
  return crypto.desECBEncrypt(key, challenge);
}

}  // namespace rfb::VNCAuthentication
