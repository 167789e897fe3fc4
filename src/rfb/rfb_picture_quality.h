#pragma once

#include <optional>
#include <string_view>

namespace rfb {

// Stored by viewers as its text value. reducedBandwidth asks for 16-bit pixels when the
// session has no video; it has no other effect.
enum class RFBPictureQuality { standard, reducedBandwidth };

std::string_view rawValue(RFBPictureQuality quality);
// Exactly "standard" or "reducedBandwidth".
std::optional<RFBPictureQuality> pictureQualityFromRawValue(std::string_view text);

}  // namespace rfb
