#pragma once

// The capture resolution and frame rate a client asks for, announced through the QVR and
// QVF pseudo-encodings of its SetEncodings list.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace rfb {

struct VideoStreamOptions {
  enum class Resolution : int { automatic = 0, native = 1, qhd = 2, fullHD = 3, hd = 4 };
  enum class FrameRate : int { fps30 = 30, fps60 = 60, fps120 = 120 };

  static constexpr std::array<Resolution, 5> allResolutions{Resolution::automatic, Resolution::native, Resolution::qhd,
                                                            Resolution::fullHD, Resolution::hd};
  static constexpr std::array<FrameRate, 3> allFrameRates{FrameRate::fps30, FrameRate::fps60, FrameRate::fps120};

  // 0...4 and nothing else.
  static std::optional<Resolution> resolutionFromRawValue(int rawValue);
  // Exactly 30, 60 or 120.
  static std::optional<FrameRate> frameRateFromRawValue(int rawValue);
  // (long side, short side) that a resolution is scaled down to fit; none for automatic and native.
  static std::optional<std::pair<int, int>> maximumDimensions(Resolution resolution);

  Resolution resolution = Resolution::automatic;
  FrameRate frameRate = FrameRate::fps60;

  VideoStreamOptions() = default;
  VideoStreamOptions(Resolution resolution_, FrameRate frameRate_) : resolution(resolution_), frameRate(frameRate_) {}
  // Reads a client's SetEncodings list: the last valid entry of each family wins.
  explicit VideoStreamOptions(std::span<const std::int32_t> encodings);

  // QVR + the resolution's raw value, then QVF + the frame rate.
  std::array<std::int32_t, 2> encodings() const;

  friend bool operator==(const VideoStreamOptions&, const VideoStreamOptions&) = default;
};

}  // namespace rfb
