#pragma once

// H.264 and HEVC decompression over libavcodec, in the three steps a decoder of
// length-prefixed pictures needs: a format description made from the codec's parameter
// sets, a decompression session opened for one format, and samples (one picture each)
// decoded into BGRA images. Every step reports a status (codec.h).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/bytes.h"
#include "platform/video/bgra_image.h"
#include "platform/video/codec.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace platform::video {

// Statuses that say the decoder cannot be had just now (none built in, or memory ran out),
// as opposed to a picture or parameter set it rejected.
Status decoderNotFoundStatus();
Status outOfMemoryStatus();
Status invalidDataStatus();
bool meansDecoderUnavailable(Status status);

// The codec and its parameter sets, held as the decoder's configuration record (avcC for
// H.264, hvcC for HEVC) with 4-byte NAL length prefixes.
class FormatDescription {
 public:
  // `parameterSets` in the codec's order: SPS, PPS for H.264; VPS, SPS, PPS for HEVC.
  static Status make(Codec codec, std::span<const ByteView> parameterSets,
                     std::shared_ptr<const FormatDescription>& out);

  Codec codec() const { return codec_; }
  const Bytes& configuration() const { return configuration_; }

 private:
  FormatDescription(Codec codec, Bytes configuration) : codec_(codec), configuration_(std::move(configuration)) {}
  Codec codec_;
  Bytes configuration_;
};

// One picture's bytes as the decoder takes them: NAL units with 4-byte big-endian length
// prefixes, in a buffer the decoder may read past the end of (libavcodec's padding).
class Sample {
 public:
  // An empty picture is invalid: there is nothing to decode.
  static Status make(std::size_t size, Sample& out);
  Sample();
  ~Sample();
  Sample(Sample&& other) noexcept;
  Sample& operator=(Sample&& other) noexcept;
  Sample(const Sample&) = delete;
  Sample& operator=(const Sample&) = delete;

  std::span<std::uint8_t> bytes();

 private:
  friend class DecompressionSession;
  AVPacket* packet_ = nullptr;
};

// A decoder opened for one format. It gives one image for each picture given: frame
// threading, which holds pictures back, is off; slices are decoded on several threads.
class DecompressionSession {
 public:
  static Status create(const FormatDescription& format, std::unique_ptr<DecompressionSession>& out);
  ~DecompressionSession();
  DecompressionSession(const DecompressionSession&) = delete;
  DecompressionSession& operator=(const DecompressionSession&) = delete;

  // Decodes one picture and converts it to BGRA. A picture that gives no image (the decoder
  // is still waiting for a keyframe, or holds it back) returns 0 with `image` empty; a
  // picture the decoder could only conceal counts as invalid data.
  Status decode(Sample& sample, ImageBuffer& image);

 private:
  DecompressionSession() = default;
  Status convert(const AVFrame& frame, ImageBuffer& image);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  SwsContext* scaler_ = nullptr;
};

}  // namespace platform::video
