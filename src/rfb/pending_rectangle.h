#pragma once

// One rectangle of a framebuffer update, read but not yet applied. Private to the session.
// Bodies are views into the reader's store, valid until the next update is read.

#include <variant>

#include "platform/bytes.h"
#include "rfb/encoding/video_codec.h"
#include "rfb/rfb_cursor.h"

namespace rfb {

struct PendingRectangle {
  struct Raw {
    int x, y, width, height;
    platform::ByteView bytes;
  };
  struct Copy {
    int x, y, width, height, fromX, fromY;
  };
  struct ZRLE {
    int x, y, width, height;
    platform::ByteView payload;
  };
  struct Zlib {
    int x, y, width, height;
    platform::ByteView payload;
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
    platform::ByteView payload;
    RFBVideoCodec codec;
  };
  struct PixelScroll {};

  std::variant<Raw, Copy, ZRLE, Zlib, Resize, Pointer, Cursor, Video, PixelScroll> value;

  // The bytes read for the rectangle's pixels or picture; nullptr when it has none.
  const platform::ByteView* body() const {
    if (const auto* raw = std::get_if<Raw>(&value)) return &raw->bytes;
    if (const auto* zrle = std::get_if<ZRLE>(&value)) return &zrle->payload;
    if (const auto* zlib = std::get_if<Zlib>(&value)) return &zlib->payload;
    if (const auto* video = std::get_if<Video>(&value)) return &video->payload;
    return nullptr;
  }
};

}  // namespace rfb
