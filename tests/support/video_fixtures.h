#pragma once

// Video pictures made by the ffmpeg command line, framed as the system's video rectangles
// carry them (NAL units with 4-byte big-endian lengths, one access unit a picture), and
// ffmpeg's own BGRA decoding of the same stream as the reference.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "support/signal_cleanup.h"

namespace testing_support {

enum class VideoCodec { h264, hevc };

struct EncodedVideo {
  VideoCodec codec = VideoCodec::h264;
  int width = 0;
  int height = 0;
  std::string path;  // the Annex B stream ffmpeg wrote
  std::vector<platform::Bytes> pictures;
};

// Encodes `frames` pictures of ffmpeg's testsrc2 pattern without B-frames, a keyframe every
// `keyframeInterval` pictures, into `directory`. Throws std::runtime_error when ffmpeg fails.
EncodedVideo encodeTestVideo(VideoCodec codec, int width, int height, int frames, const std::string& directory,
                             int keyframeInterval = 60);

// Splits an Annex B stream into pictures at its access unit delimiters, which are dropped.
std::vector<platform::Bytes> picturesFromAnnexB(platform::ByteView stream, VideoCodec codec);

// The NAL units of a length-prefixed picture, copied.
std::vector<platform::Bytes> nalUnitsOf(platform::ByteView picture);
platform::Bytes lengthPrefixed(const std::vector<platform::Bytes>& units);

// ffmpeg's own decoding of a stream to BGRA, read one picture at a time through a pipe.
class ReferenceFrames {
 public:
  explicit ReferenceFrames(const EncodedVideo& video);
  ~ReferenceFrames();
  ReferenceFrames(const ReferenceFrames&) = delete;
  ReferenceFrames& operator=(const ReferenceFrames&) = delete;

  // width × height × 4 bytes, or empty once the stream ends.
  platform::Bytes next();

 private:
  std::FILE* pipe_ = nullptr;
  std::size_t frameBytes_;
};

// A fresh directory under the system's temporary folder, removed with its contents.
class TemporaryDirectory {
 public:
  TemporaryDirectory();
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  Leftover listed_;
};

}  // namespace testing_support
