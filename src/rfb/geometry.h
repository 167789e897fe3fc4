#pragma once

// Floating-point geometry of a viewer: distances and rectangles in its own units.

namespace rfb {

struct VectorF {
  double x = 0;
  double y = 0;
  friend bool operator==(const VectorF&, const VectorF&) = default;
};

struct SizeF {
  double width = 0;
  double height = 0;
};

struct RectF {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // Extents as of a rectangle with non-negative size.
  double minX() const { return width < 0 ? x + width : x; }
  double maxX() const { return width < 0 ? x : x + width; }
  double minY() const { return height < 0 ? y + height : y; }
  double maxY() const { return height < 0 ? y : y + height; }
};

}  // namespace rfb
