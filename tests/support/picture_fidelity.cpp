/*
 * Compares a decoded BGRA picture with the luma plane it was encoded from, by turning each pixel
 * back into BT.709 luma and averaging the squared differences into a ratio in dB.
 */
#include "support/picture_fidelity.h"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace testing_support {

double lumaPSNR(const platform::video::BgraImage& decoded, const platform::video::Nv12Picture& original) {
  if (decoded.width() != original.width() || decoded.height() != original.height())
    throw std::invalid_argument("pictures of different sizes");
  double squares = 0;
  for (int y = 0; y < decoded.height(); ++y) {
    const std::uint8_t* bgra = decoded.row(y);
    const std::uint8_t* luma = original.luma() + static_cast<std::size_t>(y) * original.lumaStride();
    for (int x = 0; x < decoded.width(); ++x) {
      const double blue = bgra[4 * x], green = bgra[4 * x + 1], red = bgra[4 * x + 2];
      // Limited range: black gives 16 and full white 16 + 219 = 235, the scale the luma plane
      // uses.
      const double y709 = 16 + 219 * (0.2126 * red + 0.7152 * green + 0.0722 * blue) / 255;
      const double error = y709 - luma[x];
      squares += error * error;
    }
  }
  const double mean = squares / (static_cast<double>(decoded.width()) * decoded.height());
  // Identical pictures would otherwise divide by zero below.
  if (mean == 0) return std::numeric_limits<double>::infinity();
  // The peak is 255, not 235; a mean squared error of 1 gives about 48.1 dB.
  return 10 * std::log10(255.0 * 255.0 / mean);
}

}  // namespace testing_support
