/*
 * Maps the picture quality to its stored text and back; both functions must use the same
 * spellings, and any other text gives nullopt.
 */
#include "rfb/rfb_picture_quality.h"

namespace rfb {

std::string_view rawValue(RFBPictureQuality quality) {
  return quality == RFBPictureQuality::standard ? "standard" : "reducedBandwidth";
}

std::optional<RFBPictureQuality> pictureQualityFromRawValue(std::string_view text) {
  if (text == "standard") return RFBPictureQuality::standard;
  if (text == "reducedBandwidth") return RFBPictureQuality::reducedBandwidth;
  return std::nullopt;
}

}  // namespace rfb
