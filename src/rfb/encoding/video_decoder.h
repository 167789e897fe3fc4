#pragma once

// Turns the pictures of the system's video rectangles (length-prefixed NAL units, a
// keyframe led by its parameter sets) into BGRA images, synchronously: each decode call
// returns its own picture or fails. One decoder serves one codec; it keeps the format and
// the decompression session made from the last complete set of parameter sets, rebuilds
// them when a picture brings different ones, and forgets them after a failed decode, so
// that only a keyframe starts it again. Used from one task at a time; no lock.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/video/bgra_image.h"
#include "rfb/encoding/video_codec.h"

namespace platform::video {
class DecompressionSession;
class FormatDescription;
}  // namespace platform::video

namespace rfb {

class VideoDecoder {
 public:
  // Statuses are libavcodec's error numbers (AVERROR), 0 where the decoder reported success
  // but gave nothing.
  class Failure : public std::exception {
   public:
    enum class Case { formatDescription, session, sampleBuffer, decode, missingParameterSets };

    static Failure formatDescription(std::int32_t status) { return {Case::formatDescription, status}; }
    static Failure session(std::int32_t status) { return {Case::session, status}; }
    static Failure sampleBuffer(std::int32_t status) { return {Case::sampleBuffer, status}; }
    static Failure decode(std::int32_t status) { return {Case::decode, status}; }
    static Failure missingParameterSets() { return {Case::missingParameterSets, 0}; }

    Case kind() const { return case_; }
    std::int32_t status() const { return status_; }
    // Whether the codec itself may be to blame: not when the decoder could not be had just
    // now (none built in, or out of memory), nor for a picture that came without the
    // parameter sets it needs.
    bool mayBeTheCodec() const;
    // The case name with the status in parentheses, "decode(-1094995529)", or
    // "missingParameterSets".
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const Failure& a, const Failure& b) {
      return a.case_ == b.case_ && a.status_ == b.status_;
    }

   private:
    Failure(Case kind, std::int32_t status);
    Case case_;
    std::int32_t status_;
    std::string text_;
  };

  explicit VideoDecoder(RFBVideoCodec codec);
  ~VideoDecoder();
  VideoDecoder(const VideoDecoder&) = delete;
  VideoDecoder& operator=(const VideoDecoder&) = delete;

  RFBVideoCodec codec() const { return codec_; }

  // Throws Failure, or the RFBError.protocolError of splitting the picture into NAL units.
  platform::video::ImageBuffer decode(platform::ByteView picture);

 private:
  void reconfigure(const std::vector<platform::ByteView>& parameterSets);
  platform::video::ImageBuffer decodeUnits(const std::vector<platform::ByteView>& units);

  RFBVideoCodec codec_;
  std::shared_ptr<const platform::video::FormatDescription> format_;
  std::unique_ptr<platform::video::DecompressionSession> session_;
  std::vector<platform::Bytes> parameterSets_;
};

}  // namespace rfb
