#pragma once

// What the video pipeline needs of an encoder: one picture size and codec, one encode at a
// time, a bitrate it may change between pictures. VideoEncoder is the real one; tests
// script their own through the server's encoder factory.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>

#include "platform/video/nv12_picture.h"
#include "rfb/encoding/video_codec.h"
#include "rfb/video_stream_options.h"
#include "server/encoded_frame.h"

namespace server {

class PictureEncoder {
 public:
  virtual ~PictureEncoder() = default;

  virtual int width() const = 0;
  virtual int height() const = 0;
  virtual rfb::RFBVideoCodec codec() const = 0;

  // A picture of the encoder's size, shown at `shownAt` seconds of the server's clock: the
  // rate control spends the bitrate over the time between pictures, so pictures that come
  // slower than the frame rate get a larger share each. Throws VideoEncoderError:
  // encodeFailed, or noOutput when the encoder gave nothing for this picture. The caller
  // runs one at a time.
  virtual boost::asio::awaitable<EncodedFrame> encode(platform::video::Picture picture, double shownAt,
                                                      bool forceKeyframe) = 0;
  // Bits per second, from the next picture on; a value the encoder refuses is ignored.
  virtual void setBitrate(std::int64_t bitrate) = 0;
};

struct EncoderSettings {
  int width = 0;
  int height = 0;
  std::int64_t bitrate = 0;
  rfb::RFBVideoCodec codec = rfb::RFBVideoCodec::h264;
  rfb::VideoStreamOptions::FrameRate frameRate = rfb::VideoStreamOptions::FrameRate::fps60;
};

// Makes an encoder or throws VideoEncoderError::cannotCreate.
using EncoderFactory = std::function<std::shared_ptr<PictureEncoder>(const EncoderSettings&)>;

}  // namespace server
