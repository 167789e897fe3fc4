/*
 * Translates resolution and frame rate between their enums and the integers of a SetEncodings
 * list. Each option travels as a base plus its raw value; the constructor takes the base off again
 * and encodings() puts it on, so a list made by one is read back unchanged by the other.
 */
#include "rfb/video_stream_options.h"

#include "rfb/rfb_encoding.h"

namespace rfb {

std::optional<VideoStreamOptions::Resolution> VideoStreamOptions::resolutionFromRawValue(int rawValue) {
  // The enumerators run from 0 to 4 without a gap, so the range test is enough for the cast.
  if (rawValue < 0 || rawValue > 4) return std::nullopt;
  return static_cast<Resolution>(rawValue);
}

std::optional<VideoStreamOptions::FrameRate> VideoStreamOptions::frameRateFromRawValue(int rawValue) {
  if (rawValue != 30 && rawValue != 60 && rawValue != 120) return std::nullopt;
  return static_cast<FrameRate>(rawValue);
}

std::optional<std::pair<int, int>> VideoStreamOptions::maximumDimensions(Resolution resolution) {
  switch (resolution) {
    case Resolution::qhd: return std::pair{2560, 1440};
    case Resolution::fullHD: return std::pair{1920, 1080};
    case Resolution::hd: return std::pair{1280, 720};
    case Resolution::automatic:
    case Resolution::native: return std::nullopt;
  }
  return std::nullopt;
}

VideoStreamOptions::VideoStreamOptions(std::span<const std::int32_t> encodings) {
  const std::int32_t resolutionBase = RFBEncoding::zezudazudoResolutionBase;
  const std::int32_t frameRateBase = RFBEncoding::zezudazudoFrameRateBase;
  for (const auto encoding : encodings) {
    // Base + 3 gives fullHD. The frame rate window is wider than its valid values, so base + 60
    // gives fps60 while base + 61 is recognised and ignored.
    if (encoding >= resolutionBase && encoding <= resolutionBase + 4) {
      resolution = static_cast<Resolution>(encoding - resolutionBase);
    } else if (encoding >= frameRateBase && encoding <= frameRateBase + 0xFF) {
      // An unknown rate leaves an earlier valid one in place.
      if (const auto rate = frameRateFromRawValue(encoding - frameRateBase)) frameRate = *rate;
    }
  }
}

std::array<std::int32_t, 2> VideoStreamOptions::encodings() const {
  return {RFBEncoding::zezudazudoResolutionBase + static_cast<int>(resolution),
          RFBEncoding::zezudazudoFrameRateBase + static_cast<int>(frameRate)};
}

}  // namespace rfb
