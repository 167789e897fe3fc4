#pragma once

// 8-bit RGB pictures as PNG files, through libpng.

#include <string>

#include "platform/bytes.h"

namespace snapshot {

struct RgbImage {
  int width = 0;
  int height = 0;
  platform::Bytes rgb;  // R, G, B per pixel, rows top to bottom
};

// The framebuffer's B, G, R, A bytes (rows of width × 4) as R, G, B.
RgbImage fromBgra(int width, int height, platform::ByteView bgra);

// Throws std::runtime_error with the file's name when it cannot be written or read.
void writePng(const std::string& path, const RgbImage& image);
RgbImage readPng(const std::string& path);

}  // namespace snapshot
