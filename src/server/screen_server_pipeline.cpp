// The video pipeline: pictures from the mailbox into `pending`, one encode at a time while
// the client asks for updates and the flow window allows, refinements of a still picture,
// size changes announced before the keyframe of the new size, and the bitrate adapted after
// every picture.

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "server/picture_mailbox.h"
#include "server/screen_server.h"
#include "server/server_messages.h"
#include "server/video_encoder_error.h"

namespace server {

namespace asio = boost::asio;

namespace {

constexpr int kRefinements = 3;
constexpr std::chrono::milliseconds kRefinementTick{100};
constexpr double kQuietBeforeRefining = 0.3;

}  // namespace

asio::awaitable<void> ScreenServer::frameTask() {
  for (;;) {
    auto picture = co_await mailbox_->next();
    if (!picture || ending_) co_return;
    const double now = clock_();
    // The waiting picture is overtaken before it was encoded. Only a picture that the flow
    // window held back tells of congestion: one that waited for the first request, or for
    // an encoder slower than the capture rate, says nothing of the path, and counting it
    // would cut the bitrate of every session on a busy machine.
    if (pending_ && streaming_ && !flow_.canSend(now)) flow_.noteDropped();
    pending_ = *picture;
    pendingAt_ = now;
    last_ = std::move(*picture);
    lastPictureAt_ = now;
    refinementsLeft_ = kRefinements;
    pump();
  }
}

asio::awaitable<void> ScreenServer::refinementTask() {
  for (;;) {
    refinementTimer_.expires_after(kRefinementTick);
    boost::system::error_code cancelled;
    co_await refinementTimer_.async_wait(asio::redirect_error(asio::use_awaitable, cancelled));
    if (ending_) co_return;
    const double now = clock_();
    if (streaming_ && refinementsLeft_ >= 1 && !pending_ && !encoding_ && last_ &&
        now - lastPictureAt_ >= kQuietBeforeRefining) {
      --refinementsLeft_;
      pending_ = last_;
      pendingAt_ = now;
      pump();
    }
  }
}

void ScreenServer::updateRequested(bool incremental) {
  const double now = clock_();
  flow_.didReceiveRequest(now);
  streaming_ = true;
  if (!incremental) {
    needsKeyframe_ = true;
    if (!pending_ && last_) {
      pending_ = last_;
      pendingAt_ = now;
    }
  }
  pump();
}

void ScreenServer::pump() {
  if (ending_ || pendingWriteFailure_ || !streaming_ || encoding_ || !pending_ || !flow_.canSend(clock_())) return;
  auto picture = std::move(pending_);
  pending_.reset();
  encoding_ = true;
  const bool keyframe = needsKeyframe_;
  needsKeyframe_ = false;
  spawn(encodeAndSend(std::move(picture), pendingAt_, keyframe));
}

asio::awaitable<void> ScreenServer::encodeAndSend(platform::video::Picture picture, double shownAt, bool keyframe) {
  // The encoder in use stays alive for this picture, whatever SetEncodings does meanwhile.
  std::shared_ptr<PictureEncoder> used;
  bool writing = false;
  try {
    const int width = picture->width();
    const int height = picture->height();
    bool force = keyframe;
    if (encoder_ && encoder_->width() == width && encoder_->height() == height && encoder_->codec() == wantedCodec_) {
      used = encoder_;
    } else {
      if (PixelSize{width, height} != size_) {
        size_ = {width, height};
        writing = true;
        co_await sendUpdate(ServerMessages::desktopSize(width, height));
        writing = false;
      }
      // Kept when the new one cannot be made.
      encoder_ = makeEncoder(width, height);
      used = encoder_;
      force = true;
    }
    const EncodedFrame frame = co_await used->encode(picture, shownAt, force);
    writing = true;
    co_await sendUpdate(ServerMessages::video(frame));
    writing = false;
    ++statistics_.pictures;
    if (frame.isKeyframe) ++statistics_.keyframes;
    if (const auto bitrate = flow_.adjustBitrate(clock_())) {
      used->setBitrate(*bitrate);
      statistics_.bitrate = *bitrate;
    }
  } catch (const VideoEncoderError& error) {
    // A picture the encoder gave nothing for is skipped, keyframe or not.
    if (error.kind() != VideoEncoderError::Case::noOutput) record(std::current_exception());
  } catch (...) {
    if (writing)
      pictureWriteFailed(std::current_exception());
    else
      record(std::current_exception());
  }
  encoding_ = false;
  pump();
}

std::shared_ptr<PictureEncoder> ScreenServer::makeEncoder(int width, int height) {
  EncoderSettings settings{width, height, flow_.bitrate(), wantedCodec_, captureOptions_.frameRate};
  if (wantedCodec_ == rfb::RFBVideoCodec::hevc) {
    try {
      return encoderFactory_(settings);
    } catch (...) {
      // No HEVC for the rest of the session; H.264 serves from here on.
      hevcUnavailable_ = true;
      wantedCodec_ = rfb::RFBVideoCodec::h264;
    }
  }
  settings.codec = rfb::RFBVideoCodec::h264;
  return encoderFactory_(settings);
}

asio::awaitable<void> ScreenServer::sendUpdate(platform::Bytes rectangle) {
  platform::Bytes message = ServerMessages::update(rectangle);
  flow_.didSend(static_cast<std::int64_t>(message.size()), clock_());
  co_await send(std::move(message));
}

std::optional<platform::Bytes> ScreenServer::cursorRectangle(const rfb::RFBCursor& cursor) const {
  if (sendsAlphaCursor_) return ServerMessages::alphaCursor(cursor);
  // The classic cursor's pixels are in the preferred format, so only such clients get it.
  if (clientIsThirtyTwoBit_) return ServerMessages::cursor(cursor);
  return std::nullopt;
}

asio::awaitable<void> ScreenServer::sendCursor(const rfb::RFBCursor& cursor) {
  if (auto rectangle = cursorRectangle(cursor)) co_await sendUpdate(std::move(*rectangle));
}

}  // namespace server
