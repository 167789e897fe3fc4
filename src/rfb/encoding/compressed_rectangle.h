#pragma once

// The two zlib-compressed encodings, from a rectangle's compressed payload to pixels, with
// the inflated output bounded by what the rectangle can legally hold: a hostile server's
// tiny rectangle that inflates to gigabytes fails without the client holding more than
// that bound.

#include <cstddef>

#include "platform/bytes.h"
#include "rfb/encoding/inflate_stream.h"

namespace rfb {

class Framebuffer;
struct PixelFormat;

// zlib (6): exactly width × height × bytes per pixel of raw pixels. Throws
// RFBError.protocolError "zlib rectangle inflated to N bytes, expected M" when the payload
// inflates to fewer or to more bytes (N counts every byte it inflated to), besides the
// stream's own errors. The result's bytes() are the rectangle's raw pixels.
InflateStream::Result inflateZlibRectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t width,
                                     std::ptrdiff_t height, const PixelFormat& format);

// ZRLE (16): inflates at most the rectangle's largest legal encoding and decodes it into
// `into`. Output beyond that bound fails with "ZRLE rectangle had unused bytes" before any
// tile is drawn.
void decodeZRLERectangle(InflateStream& stream, platform::ByteView payload, std::ptrdiff_t x, std::ptrdiff_t y,
                         std::ptrdiff_t width, std::ptrdiff_t height, const PixelFormat& format, Framebuffer& into);

}  // namespace rfb
