#pragma once

// Phases of a continuous scroll, carried by the pixel-scroll message. A finger scroll is
// began, changed..., ended; an inertial tail after it is momentumBegan, momentum..., momentumEnded.

#include <cstdint>
#include <optional>

namespace rfb {

enum class RFBScrollPhase : std::uint8_t {
  began = 1,
  changed = 2,
  ended = 3,
  momentumBegan = 4,
  momentum = 5,
  momentumEnded = 6,
};

constexpr std::optional<RFBScrollPhase> scrollPhaseFromRawValue(std::uint8_t rawValue) {
  if (rawValue < 1 || rawValue > 6) return std::nullopt;
  return static_cast<RFBScrollPhase>(rawValue);
}

constexpr std::uint8_t rawValue(RFBScrollPhase phase) { return static_cast<std::uint8_t>(phase); }

}  // namespace rfb
