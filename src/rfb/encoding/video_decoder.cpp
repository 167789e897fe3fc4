/*
 * Splits a picture into NAL units, sets its parameter sets apart from the rest, and passes the
 * rest to the platform's decompression session as one sample. A complete group of sets that
 * differs from the remembered one first replaces the format and the session. The remembered copy
 * of the sets decides whether that happens, so it has to change together with the session. Errors
 * of the platform calls come back as status numbers and are turned into Failure here.
 */
#include "rfb/encoding/video_decoder.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "platform/video/decompression.h"
#include "rfb/encoding/h264_payload.h"

namespace rfb {

namespace video = platform::video;

namespace {

const char* caseName(VideoDecoder::Failure::Case kind) {
  using Case = VideoDecoder::Failure::Case;
  switch (kind) {
    case Case::formatDescription: return "formatDescription";
    case Case::session: return "session";
    case Case::sampleBuffer: return "sampleBuffer";
    case Case::decode: return "decode";
    case Case::missingParameterSets: return "missingParameterSets";
  }
  return "";
}

video::Codec platformCodec(RFBVideoCodec codec) {
  return codec == RFBVideoCodec::hevc ? video::Codec::hevc : video::Codec::h264;
}

// Compares the count, the order and the bytes. Both lists follow the order of
// requiredParameterSets(), so the order in which the units arrived makes no difference.
bool sameSets(const std::vector<platform::ByteView>& sets, const std::vector<platform::Bytes>& current) {
  return std::equal(sets.begin(), sets.end(), current.begin(), current.end(),
                    [](platform::ByteView a, const platform::Bytes& b) { return std::ranges::equal(a, b); });
}

}  // namespace

VideoDecoder::Failure::Failure(Case kind, std::int32_t status) : case_(kind), status_(status) {
  // The text is built here and stored, so that what() can return a pointer without allocating.
  text_ = caseName(kind);
  if (kind != Case::missingParameterSets) text_ += "(" + std::to_string(status) + ")";
}

bool VideoDecoder::Failure::mayBeTheCodec() const {
  switch (case_) {
    case Case::formatDescription:
    case Case::sampleBuffer: return true;
    // These two cases depend on the status, because a decoder that cannot be had says nothing
    // about the codec.
    case Case::session:
    case Case::decode: return !video::meansDecoderUnavailable(status_);
    case Case::missingParameterSets: return false;
  }
  return true;
}

VideoDecoder::VideoDecoder(RFBVideoCodec codec) : codec_(codec) {}

VideoDecoder::~VideoDecoder() = default;

video::ImageBuffer VideoDecoder::decode(platform::ByteView picture) {
  const auto units = H264Payload::nalUnits(picture);

  // Parameter sets by kind, a later one replacing an earlier one; everything else is the
  // picture itself, in order.
  std::array<std::optional<platform::ByteView>, 3> found;
  // The units are views into the caller's picture; no bytes are copied until the sample is filled.
  std::vector<platform::ByteView> pictureUnits;
  pictureUnits.reserve(units.size());
  for (const auto unit : units) {
    if (const auto kind = codec_.parameterSet(unit))
      found[static_cast<std::size_t>(*kind)] = unit;
    else
      pictureUnits.push_back(unit);
  }

  std::vector<platform::ByteView> sets;
  for (const auto kind : codec_.requiredParameterSets()) {
    const auto& unit = found[static_cast<std::size_t>(kind)];
    if (!unit) {
      // An incomplete group counts as no group at all: the picture then goes to the session
      // already in place, if there is one.
      sets.clear();
      break;
    }
    sets.push_back(*unit);
  }
  // A keyframe that repeats the known sets keeps its session, which saves a rebuild.
  if (!sets.empty() && !sameSets(sets, parameterSets_)) reconfigure(sets);

  if (!session_ || !format_) throw Failure::missingParameterSets();
  try {
    return decodeUnits(pictureUnits);
  } catch (const Failure&) {
    format_.reset();
    session_.reset();
    // The sets must go along with the session. If they stayed, a keyframe repeating them would
    // compare as equal, no session would be built, and decoding could not start again.
    parameterSets_.clear();
    throw;
  }
}

void VideoDecoder::reconfigure(const std::vector<platform::ByteView>& parameterSets) {
  std::shared_ptr<const video::FormatDescription> format;
  // The new format goes into a local first, so a failure here leaves the current format and
  // session in use.
  if (const auto status = video::FormatDescription::make(platformCodec(codec_), parameterSets, format); status != 0)
    throw Failure::formatDescription(status);
  session_.reset();
  std::unique_ptr<video::DecompressionSession> session;
  // Without a session the old format and sets stay: a picture without parameter sets then
  // fails as missing them, and the next keyframe tries again.
  if (const auto status = video::DecompressionSession::create(*format, session); status != 0)
    throw Failure::session(status);
  format_ = std::move(format);
  session_ = std::move(session);
  parameterSets_.clear();
  // The bytes are copied because the views end with the caller's picture, while the comparison
  // needs them for later ones.
  for (const auto set : parameterSets) parameterSets_.emplace_back(set.begin(), set.end());
}

video::ImageBuffer VideoDecoder::decodeUnits(const std::vector<platform::ByteView>& units) {
  std::size_t length = 0;
  // Units of 10 and 300 bytes need 14 + 304 = 318 bytes.
  for (const auto unit : units) length += 4 + unit.size();
  video::Sample sample;
  if (const auto status = video::Sample::make(length, sample); status != 0) throw Failure::sampleBuffer(status);
  // The units go straight into the decoder's buffer, each behind its 4-byte length.
  std::uint8_t* out = sample.bytes().data();
  for (const auto unit : units) {
    const auto n = static_cast<std::uint32_t>(unit.size());
    // The length is written most significant byte first: 300 becomes 00 00 01 2C.
    const std::uint8_t prefix[4] = {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                                    static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    std::memcpy(out, prefix, 4);
    std::memcpy(out + 4, unit.data(), unit.size());
    out += 4 + unit.size();
  }
  video::ImageBuffer image;
  if (const auto status = session_->decode(sample, image); status != 0) throw Failure::decode(status);
  if (!image) throw Failure::decode(0);
  return image;
}

}  // namespace rfb
