#pragma once

// The two video codecs of the system's video rectangles.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "platform/bytes.h"

namespace rfb {

class RFBVideoCodec {
 public:
  enum Value : std::uint8_t { h264, hevc };
  enum class ParameterSet { vps, sps, pps };

  constexpr RFBVideoCodec(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  // QVH2 is H.264, QVH5 is HEVC; every other number is no codec.
  static std::optional<RFBVideoCodec> fromEncoding(std::int32_t encoding);
  // Exactly "h264" or "hevc".
  static std::optional<RFBVideoCodec> fromRawValue(std::string_view rawValue);

  std::string_view rawValue() const;
  // For logs and users: "H.264", "H.265".
  std::string_view name() const;
  std::int32_t encoding() const;
  // The parameter sets a keyframe begins with, in order.
  std::span<const ParameterSet> requiredParameterSets() const;
  // Which parameter set, if any, a NAL unit is, from its first byte; none for an empty unit.
  std::optional<ParameterSet> parameterSet(platform::ByteView unit) const;

 private:
  Value value_;
};

}  // namespace rfb

template <>
struct std::hash<rfb::RFBVideoCodec> {
  std::size_t operator()(rfb::RFBVideoCodec codec) const noexcept {
    return std::hash<int>()(static_cast<int>(rfb::RFBVideoCodec::Value(codec)));
  }
};
