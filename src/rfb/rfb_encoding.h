#pragma once

// Encoding numbers of the RFB dialect: RFC 6143, the community pseudo-encodings, and the
// system's own four-character codes (four ASCII characters read as a big-endian number).

#include <array>
#include <cstdint>

namespace rfb {

// "QVH2" -> 0x51564832: the first character is the most significant byte.
constexpr std::int32_t fourCharacterCode(const char (&code)[5]) {
  return static_cast<std::int32_t>((std::uint32_t{static_cast<std::uint8_t>(code[0])} << 24) |
                                   (std::uint32_t{static_cast<std::uint8_t>(code[1])} << 16) |
                                   (std::uint32_t{static_cast<std::uint8_t>(code[2])} << 8) |
                                   std::uint32_t{static_cast<std::uint8_t>(code[3])});
}

namespace RFBEncoding {

inline constexpr std::int32_t raw = 0;
inline constexpr std::int32_t copyRect = 1;
inline constexpr std::int32_t zlib = 6;
inline constexpr std::int32_t zrle = 16;
inline constexpr std::int32_t desktopSize = -223;
inline constexpr std::int32_t lastRect = -224;
inline constexpr std::int32_t pointerPosition = -232;
inline constexpr std::int32_t cursor = -239;

inline constexpr std::int32_t zezudazudoH264 = fourCharacterCode("QVH2");
inline constexpr std::int32_t zezudazudoHEVC = fourCharacterCode("QVH5");
inline constexpr std::int32_t zezudazudoPixelScroll = fourCharacterCode("QVSC");
inline constexpr std::int32_t zezudazudoAlphaCursor = fourCharacterCode("QVCA");
// Announce-only families: "QVR" + a resolution index, "QVF" + a frame rate, in the low byte.
inline constexpr std::int32_t zezudazudoResolutionBase = fourCharacterCode("QVR\0");
inline constexpr std::int32_t zezudazudoFrameRateBase = fourCharacterCode("QVF\0");

// What a client announces when it wants video: HEVC first, then H.264, then the pseudo-encodings.
inline constexpr std::array<std::int32_t, 7> video{
    zezudazudoHEVC, zezudazudoH264, desktopSize, pointerPosition, zezudazudoAlphaCursor, cursor, zezudazudoPixelScroll,
};
// What a client announces when it decodes the classic pixel encodings.
inline constexpr std::array<std::int32_t, 7> preferred{zrle, zlib, copyRect, raw, desktopSize, pointerPosition, cursor};

}  // namespace RFBEncoding
}  // namespace rfb
