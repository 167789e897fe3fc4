/*
 * Compresses pictures on a pool of one thread, so jobs run one at a time in the order they were
 * posted. encode() sets the presentation time on the caller's side, posts the job and waits on a
 * one-shot that the job resolves or fails. setBitrate() posts to the same thread, which leaves the
 * session without a lock. The frame count and the presentation times have no lock either, so
 * encode() calls must not start on two threads at once.
 */
#include "server/video_encoder.h"

#include <boost/asio/post.hpp>

#include <cmath>
#include <utility>

#include "platform/one_shot.h"
#include "platform/video/compression.h"
#include "rfb/encoding/h264_payload.h"
#include "server/video_encoder_error.h"

namespace server {

namespace video = platform::video;

namespace {

video::Codec platformCodec(rfb::RFBVideoCodec codec) {
  return codec == rfb::RFBVideoCodec::hevc ? video::Codec::hevc : video::Codec::h264;
}

}  // namespace

VideoEncoder::VideoEncoder(const EncoderSettings& settings)
    : width_(settings.width),
      height_(settings.height),
      codec_(settings.codec),
      frameRate_(static_cast<int>(settings.frameRate)) {
  video::CompressionSettings made;
  made.codec = platformCodec(codec_);
  made.width = width_;
  made.height = height_;
  made.bitrate = settings.bitrate;
  made.frameRate = frameRate_;
  if (const auto status = video::CompressionSession::create(made, session_); status != 0)
    throw VideoEncoderError::cannotCreate(status);
}

VideoEncoder::~VideoEncoder() {
  // A job still on the worker uses the session: it finishes before the session goes.
  worker_.join();
}

EncoderFactory VideoEncoder::factory() {
  return [](const EncoderSettings& settings) -> std::shared_ptr<PictureEncoder> {
    return std::make_shared<VideoEncoder>(settings);
  };
}

// Ticks are counted from the first picture. Pictures shown at 10.0, 10.0 and 9.5 get the times 0,
// 1 and 2: the second and third compute to 0 and are moved to one past the last. Infinite or NaN
// ticks also count as 0, and the bound of 9.0e18 keeps llround() within 64 bits.
std::int64_t VideoEncoder::presentationTime(double shownAt) {
  if (!firstShownAt_) firstShownAt_ = shownAt;
  const double ticks = (shownAt - *firstShownAt_) * video::CompressionSession::kClockRate;
  // Each picture later than the one before, even on a clock that stands or steps back.
  std::int64_t time = std::isfinite(ticks) && ticks > 0 && ticks < 9.0e18 ? std::llround(ticks) : 0;
  if (lastPresentationTime_ && time <= *lastPresentationTime_) time = *lastPresentationTime_ + 1;
  lastPresentationTime_ = time;
  return time;
}

boost::asio::awaitable<EncodedFrame> VideoEncoder::encode(platform::video::Picture picture, double shownAt,
                                                          bool forceKeyframe) {
  ++frameNumber_;
  const std::int64_t presentationTime = this->presentationTime(shownAt);
  auto [waiter, resolver] = platform::makeOneShot<EncodedFrame>();
  // The job owns the picture, and its plain `this` stays valid because the destructor joins the
  // worker. Every path through the job must answer the resolver, or the caller would go on
  // waiting.
  boost::asio::post(worker_, [this, picture = std::move(picture), presentationTime, forceKeyframe,
                              resolver = std::move(resolver)] {
    video::CompressedSample sample;
    if (const auto status = session_->encode(picture, presentationTime, forceKeyframe, sample); status != 0) {
      resolver.fail(VideoEncoderError::encodeFailed(status));
      return;
    }
    // Success without data is an error of its own, so that no empty frame reaches the caller.
    if (sample.data.empty()) {
      resolver.fail(VideoEncoderError::noOutput());
      return;
    }
    EncodedFrame frame;
    // The parameter sets are read after the encode, still on the worker, and go in front of the
    // data so that a decoder can start at this picture. Other pictures need no prefix, and their
    // data is moved without a copy.
    if (sample.keyframe) {
      frame.data = rfb::H264Payload::avcc(std::span<const platform::Bytes>(session_->parameterSets()));
      platform::append(frame.data, sample.data);
    } else {
      frame.data = std::move(sample.data);
    }
    frame.isKeyframe = sample.keyframe;
    frame.width = width_;
    frame.height = height_;
    frame.codec = codec_;
    resolver.resolve(std::move(frame));
  });
  co_return co_await waiter.wait();
}

// Returns at once. Encodes posted earlier still run at the old rate.
void VideoEncoder::setBitrate(std::int64_t bitrate) {
  // On the worker, so that it falls between two encodes.
  boost::asio::post(worker_, [this, bitrate] { session_->setBitrate(bitrate); });
}

}  // namespace server
