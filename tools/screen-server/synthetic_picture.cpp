/*
 * Computes each sample from its position, the picture number and the scene's grain flag, keeping
 * nothing between calls. The luma pass paints in layers, from gradient through panels, square and
 * bar to grain, and a later layer wins over an earlier one. The half-size chroma pass then repeats
 * the panel and square tests at doubled coordinates, so that colours line up with the luma; bar
 * and grain leave chroma alone.
 */
#include "synthetic_picture.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace server {

namespace {

// Clamps before narrowing, so that nothing wraps around: a panel's 225 with 24 of grain is 249 and
// is stored as 235.
std::uint8_t clampSample(int value) { return static_cast<std::uint8_t>(std::clamp(value, 16, 235)); }

// Panels of the scene in fractions of its size, with their luma and chroma.
struct Panel {
  double x, y, width, height;
  std::uint8_t luma, cb, cr;
};
constexpr Panel kPanels[] = {
    {0.05, 0.08, 0.42, 0.55, 225, 128, 128},  // a white document
    {0.52, 0.12, 0.40, 0.35, 60, 140, 118},   // a dark terminal
    {0.55, 0.55, 0.35, 0.35, 170, 100, 150},  // a coloured window
};

struct Box {
  int left, top, right, bottom;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Right and bottom come from the summed fractions and are exclusive. At 1920x1080 the first panel
// covers rows 86 to 679.
Box boxOf(const Panel& panel, int width, int height) {
  return {static_cast<int>(panel.x * width), static_cast<int>(panel.y * height),
          static_cast<int>((panel.x + panel.width) * width), static_cast<int>((panel.y + panel.height) * height)};
}

// Rows of "text": runs of dark and light samples in lines, as glyphs make them.
bool isInk(int x, int y) {
  // Of every 16 rows, rows 3 to 11 carry ink and the rest is line spacing.
  const int line = y % 16;
  if (line < 3 || line > 11) return false;
  // Hashes the six-sample cell and the text line in unsigned arithmetic, where overflow is well
  // defined. About one cell in five stays blank like a space, and the modulo 3 cuts slanted gaps
  // into the others.
  const unsigned word = static_cast<unsigned>(x / 6) * 2654435761u ^ static_cast<unsigned>(y / 16) * 40503u;
  return (word >> 13) % 5 != 0 && ((x + line) % 3 != 0);
}

// One xorshift step. The caller's state advances with each call, and a nonzero state never becomes
// zero.
std::uint32_t grain(std::uint32_t& state) {
  state ^= state << 13;
  state ^= state >> 17;
  state ^= state << 5;
  return state;
}

}  // namespace

void drawSyntheticPicture(const SyntheticScene& scene, std::int64_t number, platform::video::Nv12Picture& picture) {
  const int width = picture.width();
  const int height = picture.height();
  Box panels[std::size(kPanels)];
  for (std::size_t i = 0; i < std::size(kPanels); ++i) panels[i] = boxOf(kPanels[i], width, height);
  const int side = std::max(8, height / 8);
  // At least 1, as it is a divisor below. At 1920x1080 the side is 135 and the travel 1785, so the
  // square is back at the left edge at picture 255.
  const int travel = std::max(1, width - side);
  const int squareX = static_cast<int>((number * 7) % travel);
  const Box square{squareX, height / 2 - side / 2, squareX + side, height / 2 + side / 2};
  const int barX = static_cast<int>((number * 3) % std::max(1, width - 4));
  std::uint32_t state = 0x9E3779B9u ^ static_cast<std::uint32_t>(number * 2654435761u);

  for (int y = 0; y < height; ++y) {
    std::uint8_t* row = picture.mutableLuma() + static_cast<std::size_t>(y) * picture.lumaStride();
    const int background = 40 + 150 * y / std::max(1, height);
    for (int x = 0; x < width; ++x) {
      int value = background + (x * 20) / std::max(1, width);
      for (std::size_t i = 0; i < std::size(kPanels); ++i) {
        if (panels[i].contains(x, y)) value = isInk(x - panels[i].left, y - panels[i].top) ? 255 - kPanels[i].luma : kPanels[i].luma;
      }
      // A checkerboard of 4-sample cells, alternating between 80 and 200.
      if (square.contains(x, y)) value = 80 + ((x - square.left) / 4 + (y - square.top) / 4) % 2 * 120;
      if (x >= barX && x < barX + 4) value = 30;
      // Adds -24 to 24. The generator steps once per sample, so the order of these loops is part
      // of the result.
      if (scene.grainy) value += static_cast<int>(grain(state) % 49) - 24;
      row[x] = clampSample(value);
    }
  }
  for (int y = 0; y < height / 2; ++y) {
    std::uint8_t* row = picture.mutableChroma() + static_cast<std::size_t>(y) * picture.chromaStride();
    for (int x = 0; x < width / 2; ++x) {
      int cb = 128 + (x * 40) / std::max(1, width / 2) - 20;
      int cr = 128 - (y * 30) / std::max(1, height / 2) + 15;
      for (std::size_t i = 0; i < std::size(kPanels); ++i) {
        // A chroma sample stands for a 2x2 block of luma and is tested at the block's top left
        // corner.
        if (panels[i].contains(2 * x, 2 * y)) {
          cb = kPanels[i].cb;
          cr = kPanels[i].cr;
        }
      }
      if (square.contains(2 * x, 2 * y)) {
        cb = 90;
        cr = 200;
      }
      row[2 * x] = clampSample(cb);
      row[2 * x + 1] = clampSample(cr);
    }
  }
}

platform::video::Picture makeSyntheticPicture(const SyntheticScene& scene, std::int64_t number) {
  auto picture = std::make_shared<platform::video::Nv12Picture>(scene.width, scene.height);
  drawSyntheticPicture(scene, number, *picture);
  return picture;
}

}  // namespace server
