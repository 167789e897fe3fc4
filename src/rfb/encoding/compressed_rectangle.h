#pragma once

// The two zlib-compressed encodings, from a rectangle's compressed payload to pixels, with
// the inflated output bounded by what the rectangle can legally hold: a hostile server's
// tiny rectangle that inflates to gigabytes fails without the client holding more than
// that bound.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/bytes.h"
#include "rfb/encoding/inflate_stream.h"

namespace rfb {

class Framebuffer;
struct PixelFormat;

// `ceiling` is the most inflated bytes the caller lets any one rectangle hold, however large
// the rectangle claims to be: a 65535 × 65535 rectangle could otherwise make the client hold
// gigabytes. Output past it fails with RFBError.protocolError "Compressed rectangle inflates
// to more than <ceiling> bytes".
inline constexpr std::uint64_t kNoCeiling = std::numeric_limits<std::uint64_t>::max();

// Both end with InflateStream::Stopped once `stopRequested` (when given) is set while they
// inflate.

// zlib (6): exactly width × height × bytes per pixel of raw pixels. Throws
// RFBError.protocolError "zlib rectangle inflated to N bytes, expected M" when the payload
// inflates to fewer or to more bytes (N counts every byte it inflated to), besides the
// stream's own errors. A rectangle whose pixels alone pass the ceiling fails before anything
// is inflated. The result's bytes() are the rectangle's raw pixels.
InflateStream::Result inflateZlibRectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t width,
                                           std::ptrdiff_t height, const PixelFormat& format,
                                           std::uint64_t ceiling = kNoCeiling,
                                           const std::atomic<bool>* stopRequested = nullptr);

// ZRLE (16): inflates at most the rectangle's largest legal encoding (and at most the
// ceiling) and decodes it into `into`. Output beyond the legal bound fails with "ZRLE
// rectangle had unused bytes" before any tile is drawn.
void decodeZRLERectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t x, std::ptrdiff_t y,
                         std::ptrdiff_t width, std::ptrdiff_t height, const PixelFormat& format, Framebuffer& into,
                         std::uint64_t ceiling = kNoCeiling, const std::atomic<bool>* stopRequested = nullptr);

}  // namespace rfb
