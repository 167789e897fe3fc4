#pragma once

// One rectangle of a framebuffer update, read but not yet applied. Private to the session.

#include <variant>

#include "platform/bytes.h"
#include "rfb/encoding/video_codec.h"
#include "rfb/rfb_cursor.h"

namespace rfb {

struct PendingRectangle {
  struct Raw {
    int x, y, width, height;
    platform::Bytes bytes;
  };
  struct Copy {
    int x, y, width, height, fromX, fromY;
  };
  struct ZRLE {
    int x, y, width, height;
    platform::Bytes payload;
  };
  struct Zlib {
    int x, y, width, height;
    platform::Bytes payload;
  };
  struct Resize {
    int width, height;
  };
  struct Pointer {
    int x, y;
  };
  struct Cursor {
    RFBCursor cursor;
  };
  struct Video {
    int width, height;
    platform::Bytes payload;
    RFBVideoCodec codec;
  };
  struct PixelScroll {};

  std::variant<Raw, Copy, ZRLE, Zlib, Resize, Pointer, Cursor, Video, PixelScroll> value;
};

}  // namespace rfb
