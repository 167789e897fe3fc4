#pragma once

// H.264 and HEVC compression over libavcodec for a screen stream: one session per picture
// size and codec, tuned for the lowest delay (no B-frames, no look-ahead, slices encoded on
// several threads, so that each picture gives its own packet at once), with keyframes only
// when asked for and the bitrate changeable between pictures. H.264 is x264's; HEVC is
// only had from a VA-API hardware encoder on a DRM render node, as software HEVC is too
// slow for a live screen. Every call reports a status (codec.h).
//
// A session is used from one thread at a time; encode() runs synchronously on it.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/bytes.h"
#include "platform/video/codec.h"
#include "platform/video/nv12_picture.h"

struct AVBufferRef;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace platform::video {

struct CompressionSettings {
  Codec codec = Codec::h264;
  // Even numbers, as NV12 pictures have.
  int width = 0;
  int height = 0;
  std::int64_t bitrate = 0;  // bits per second
  int frameRate = 60;        // the pictures a second expected; they may come slower
};

// One compressed picture: its NAL units, each led by its 4-byte big-endian length, without
// parameter sets (those are the session's own).
struct CompressedSample {
  Bytes data;
  bool keyframe = false;
  std::int64_t presentationTime = 0;  // in ticks of CompressionSession::kClockRate
};

class CompressionSession {
 public:
  // Ticks a second of presentation times. The bitrate is spent over the time between two
  // pictures, so a screen that sends a picture only when something changed still gets it.
  static constexpr int kClockRate = 90'000;

  static Status create(const CompressionSettings& settings, std::unique_ptr<CompressionSession>& out);
  ~CompressionSession();
  CompressionSession(const CompressionSession&) = delete;
  CompressionSession& operator=(const CompressionSession&) = delete;

  // Encodes one picture of the session's size. 0 with `out.data` empty when the encoder
  // gave nothing for it.
  Status encode(const Picture& picture, std::int64_t presentationTime, bool forceKeyframe, CompressedSample& out);
  // Takes effect from the next picture on. Values at or below 0 are refused, and a session
  // that cannot change its bitrate while it runs keeps the one it has.
  Status setBitrate(std::int64_t bitrate);

  // The codec's parameter sets in its order (SPS, PPS for H.264; VPS, SPS, PPS for HEVC),
  // without start codes or lengths.
  const std::vector<Bytes>& parameterSets() const { return parameterSets_; }
  const CompressionSettings& settings() const { return settings_; }

 private:
  explicit CompressionSession(const CompressionSettings& settings) : settings_(settings) {}
  static Status createX264(std::unique_ptr<CompressionSession>& session);
  static Status createHEVC(std::unique_ptr<CompressionSession>& session);
  Status prepare();
  void applyBitrate(std::int64_t bitrate);
  void paceRateControl(std::int64_t presentationTime);
  Status frameFor(const Picture& picture, AVFrame*& frame);

  CompressionSettings settings_;
  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  // The hardware's own frames, for sessions on a VA-API device.
  AVBufferRef* device_ = nullptr;
  AVBufferRef* hardwareFrames_ = nullptr;
  AVFrame* hardwareFrame_ = nullptr;
  bool changesBitrate_ = false;
  std::optional<std::int64_t> previousPresentationTime_;
  std::vector<Bytes> parameterSets_;
};

}  // namespace platform::video
