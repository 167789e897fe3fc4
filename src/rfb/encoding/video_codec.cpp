/*
 * Maps a codec to and from its encoding number and its text form, and recognises its parameter
 * sets in NAL units. The lookups from outside values return nothing for an unknown one, while the
 * accessors treat whatever is not h264 as hevc.
 */
#include "rfb/encoding/video_codec.h"

#include <array>

#include "rfb/rfb_encoding.h"

namespace rfb {
namespace {

using ParameterSet = RFBVideoCodec::ParameterSet;

// The order matters: requiredParameterSets hands these arrays out as they stand. They have static
// storage, so the spans stay valid.
constexpr std::array<ParameterSet, 2> kH264Sets{ParameterSet::sps, ParameterSet::pps};
constexpr std::array<ParameterSet, 3> kHEVCSets{ParameterSet::vps, ParameterSet::sps, ParameterSet::pps};

}  // namespace

std::optional<RFBVideoCodec> RFBVideoCodec::fromEncoding(std::int32_t encoding) {
  if (encoding == RFBEncoding::zezudazudoH264) return RFBVideoCodec(h264);
  if (encoding == RFBEncoding::zezudazudoHEVC) return RFBVideoCodec(hevc);
  return std::nullopt;
}

std::optional<RFBVideoCodec> RFBVideoCodec::fromRawValue(std::string_view rawValue) {
  // The match is case-sensitive, so the display name "H.264" is not accepted.
  if (rawValue == "h264") return RFBVideoCodec(h264);
  if (rawValue == "hevc") return RFBVideoCodec(hevc);
  return std::nullopt;
}

std::string_view RFBVideoCodec::rawValue() const { return value_ == h264 ? "h264" : "hevc"; }

std::string_view RFBVideoCodec::name() const { return value_ == h264 ? "H.264" : "H.265"; }

std::int32_t RFBVideoCodec::encoding() const {
  return value_ == h264 ? RFBEncoding::zezudazudoH264 : RFBEncoding::zezudazudoHEVC;
}

std::span<const ParameterSet> RFBVideoCodec::requiredParameterSets() const {
  if (value_ == h264) return kH264Sets;
  return kHEVCSets;
}

std::optional<ParameterSet> RFBVideoCodec::parameterSet(platform::ByteView unit) const {
  if (unit.empty()) return std::nullopt;
  const std::uint8_t b = unit[0];
  if (value_ == h264) {
    // H.264 keeps the type in the low five bits: 0x68 gives 8, a PPS.
    switch (b & 0x1F) {
      case 7: return ParameterSet::sps;
      case 8: return ParameterSet::pps;
      default: return std::nullopt;
    }
  }
  // HEVC keeps the type in the six bits above the lowest one: 0x40 gives 32, 0x42 gives 33 and
  // 0x44 gives 34. The mask drops the top bit.
  switch ((b >> 1) & 0x3F) {
    case 32: return ParameterSet::vps;
    case 33: return ParameterSet::sps;
    case 34: return ParameterSet::pps;
    default: return std::nullopt;
  }
}

}  // namespace rfb
