#pragma once

// A low-latency H.264 or HEVC encoder for the pictures of one size. Each encode runs on the
// encoder's own thread, never on the caller's strand, and resumes the caller exactly once
// with the picture in the form a video rectangle carries: length-prefixed NAL units, the
// parameter sets first on keyframes. Presentation times follow the times the pictures were
// shown, from 0 at the first; keyframes come only when asked for (and as the first picture).

#include <boost/asio/thread_pool.hpp>

#include <memory>
#include <optional>

#include "server/picture_encoder.h"

namespace platform::video {
class CompressionSession;
}

namespace server {

class VideoEncoder final : public PictureEncoder {
 public:
  // Throws VideoEncoderError::cannotCreate with the video layer's status. HEVC needs a
  // hardware encoder.
  explicit VideoEncoder(const EncoderSettings& settings);
  ~VideoEncoder() override;
  VideoEncoder(const VideoEncoder&) = delete;
  VideoEncoder& operator=(const VideoEncoder&) = delete;

  // The factory that the screen server uses unless a test gives its own.
  static EncoderFactory factory();

  int width() const override { return width_; }
  int height() const override { return height_; }
  rfb::RFBVideoCodec codec() const override { return codec_; }
  int frameRate() const { return frameRate_; }
  // Pictures submitted so far.
  std::int64_t frameNumber() const { return frameNumber_; }

  boost::asio::awaitable<EncodedFrame> encode(platform::video::Picture picture, double shownAt,
                                              bool forceKeyframe) override;
  void setBitrate(std::int64_t bitrate) override;

 private:
  int width_;
  int height_;
  rfb::RFBVideoCodec codec_;
  int frameRate_;
  std::int64_t presentationTime(double shownAt);

  std::int64_t frameNumber_ = 0;
  std::optional<double> firstShownAt_;
  std::optional<std::int64_t> lastPresentationTime_;
  std::unique_ptr<platform::video::CompressionSession> session_;
  // The session is used only here, one job after another.
  boost::asio::thread_pool worker_{1};
};

}  // namespace server
