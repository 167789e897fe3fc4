#pragma once

// Builders of the client-to-server messages and the reader of the version greeting. Each
// builder returns a fresh buffer holding exactly one message (textKeyEvents: several).

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

#include "platform/bytes.h"
#include "rfb/pixel_format.h"
#include "rfb/scroll_phase.h"

namespace rfb::RFBMessages {

// The message type of the system's own pixel-scroll message.
inline constexpr std::uint8_t pixelScrollType = 83;

// "RFB 003.00m\n" with the minor number clamped to 8, 7 or 3.
platform::Bytes protocolVersion(int minor);
platform::Bytes clientInit(bool shared);
platform::Bytes setPixelFormat(const PixelFormat& format);
// At most 65535 encodings.
platform::Bytes setEncodings(std::span<const std::int32_t> encodings);
platform::Bytes framebufferUpdateRequest(bool incremental, std::uint16_t x, std::uint16_t y, std::uint16_t width,
                                         std::uint16_t height);
platform::Bytes keyEvent(bool down, std::uint32_t keysym);
platform::Bytes pointerEvent(std::uint16_t x, std::uint16_t y, std::uint8_t buttons);
// At most 2,147,483,647 bytes of UTF-8 text.
platform::Bytes clientCutText(std::string_view text);
// A key down and a key up for every character that has a keysym; other characters leave no trace.
platform::Bytes textKeyEvents(std::string_view text);
// dx and dy are clamped to the signed 16-bit range.
platform::Bytes pixelScroll(std::uint16_t x, std::uint16_t y, std::int64_t dx, std::int64_t dy, RFBScrollPhase phase);

// (major, minor) of a 12-byte greeting "RFB xxx.yyy\n"; throws RFBError::invalidProtocol.
std::pair<int, int> parseVersion(platform::ByteView greeting);

}  // namespace rfb::RFBMessages
