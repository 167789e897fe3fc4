#pragma once

// The server-to-client messages of the system's RFB dialect and the rectangles with bodies,
// each built as a fresh buffer. Integers are big-endian. Callers keep the values inside
// their fields (16-bit coordinates and sizes, one rectangle per update); a value outside is
// clamped to the field.

#include <span>
#include <string_view>

#include "platform/bytes.h"
#include "rfb/rfb_cursor.h"
#include "server/encoded_frame.h"

namespace server::ServerMessages {

// [u16 width][u16 height][the preferred pixel format][u32 name length][name in UTF-8].
platform::Bytes serverInit(int width, int height, std::string_view name);
// A FramebufferUpdate of rectangles that each hold their 12-byte header and body.
platform::Bytes update(std::span<const platform::Bytes> rectangles);
platform::Bytes update(const platform::Bytes& rectangle);
// A QVH2 or QVH5 rectangle: [u32 data length][u8 1 for a keyframe, else 0][data].
platform::Bytes video(const EncodedFrame& frame);
// QVCA: the scale clamped to 0...255, then the premultiplied pixels as stored (B, G, R, A).
platform::Bytes alphaCursor(const rfb::RFBCursor& cursor);
// The classic Cursor pseudo-encoding in the preferred pixel format, with its bit mask.
platform::Bytes cursor(const rfb::RFBCursor& cursor);
// ServerCutText.
platform::Bytes cutText(std::string_view text);

// The header-only rectangles.
platform::Bytes desktopSize(int width, int height);
platform::Bytes pointerPosition(int x, int y);
platform::Bytes pixelScrollConfirmation();

}  // namespace server::ServerMessages
