#pragma once

// Test pictures for the screen server without a display: a desktop-like scene (a colour
// gradient, flat panels carrying rows of fine, text-like detail) with a square and a bar
// that move a little with every picture, in the NV12 form that display capture delivers.
// The same number always gives the same picture, so a receiver can compare what it decoded
// with what was sent.

#include <cstdint>

#include "platform/video/nv12_picture.h"

namespace server {

struct SyntheticScene {
  int width = 0;
  int height = 0;
  // Grain that changes with every picture, as in camera video: costly to compress, for
  // showing what the rate control does.
  bool grainy = false;
};

// Fills `picture` (of the scene's size) with picture number `number`.
void drawSyntheticPicture(const SyntheticScene& scene, std::int64_t number, platform::video::Nv12Picture& picture);

// A fresh picture of the scene.
platform::video::Picture makeSyntheticPicture(const SyntheticScene& scene, std::int64_t number);

}  // namespace server
