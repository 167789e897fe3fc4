#pragma once

// VNC authentication: the response is the 16-byte challenge encrypted with DES-ECB under a
// key made from the password.

#include <array>
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "rfb/crypto/rfb_block_crypto.h"

namespace rfb::VNCAuthentication {

// The first 8 UTF-8 bytes of the password, zero-padded, each with its bit order mirrored.
std::array<std::uint8_t, 8> desKey(std::string_view password);
std::uint8_t reverseBits(std::uint8_t byte);
// The challenge is exactly 16 bytes.
platform::Bytes response(std::string_view password, platform::ByteView challenge, const RFBBlockCrypto& crypto);

}  // namespace rfb::VNCAuthentication
