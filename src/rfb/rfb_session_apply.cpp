// Applying a read update: pixel rectangles into the framebuffer, video pictures through the
// decoder into the frame slot, desktop size, pointer and cursor rectangles as events; and
// the video statistics and the HEVC fallback.

#include <algorithm>
#include <cstdio>
#include <string>

#include "platform/exception_text.h"
#include "rfb/encoding/compressed_rectangle.h"
#include "rfb/encoding/inflate_stream.h"
#include "rfb/encoding/video_decoder.h"
#include "rfb/framebuffer.h"
#include "rfb/outbound.h"
#include "rfb/pending_rectangle.h"
#include "rfb/rfb_encoding.h"
#include "rfb/rfb_error.h"
#include "rfb/rfb_messages.h"
#include "rfb/rfb_session.h"
#include "rfb/session_cancelled.h"
#include "rfb/video_frame_slot.h"

namespace rfb {
namespace {

// Five seconds in the nanoseconds of clock_.
constexpr std::uint64_t kStatisticsWindow = 5'000'000'000;
// Counted since the last HEVC picture that decoded.
constexpr int kHEVCFailuresBeforeFallback = 3;
// The most inflated bytes one compressed rectangle may hold, whatever its size claims: a
// server's tiny payload can inflate a thousandfold.
constexpr std::uint64_t kInflatedLimit = 268'435'456;

// The smallest box around all rectangles added, with maxX and maxY just outside it. 10 by 10 at
// (0, 0) and 10 by 10 at (90, 40) give 100 by 50. `empty` keeps the initial zeros from stretching
// the box to the origin, and 64-bit sums keep x + width from overflowing.
struct DirtyRegion {
  bool empty = true;
  std::int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;

  void add(std::int64_t x, std::int64_t y, std::int64_t width, std::int64_t height) {
    if (empty) {
      empty = false;
      minX = x, minY = y, maxX = x + width, maxY = y + height;
      return;
    }
    minX = std::min(minX, x);
    minY = std::min(minY, y);
    maxX = std::max(maxX, x + width);
    maxY = std::max(maxY, y + height);
  }
};

// stop() ends an inflate that could otherwise keep the session busy for a minute after it;
// that end is the session's clean one.
template <typename Work>
auto inflateStopping(Work work) {
  try {
    return work();
  } catch (const InflateStream::Stopped&) {
    throw SessionCancelled();
  }
}

// An exception_ptr can be inspected only by rethrowing it. Just a VideoDecoder::Failure can clear
// the codec; every other exception counts against it.
bool countsAgainstTheCodec(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const VideoDecoder::Failure& failure) {
    return failure.mayBeTheCodec();
  } catch (...) {
    return true;
  }
}

}  // namespace

// Order matters: a Copy may read pixels that an earlier rectangle wrote, and the compressed ones
// continue a shared inflate stream. The changes are gathered into one Updated event at the end,
// which is not sent if a rectangle throws.
void RFBSession::apply(std::vector<PendingRectangle>& rectangles) {
  DirtyRegion dirty;
  for (auto& rectangle : rectangles) {
    checkCancelled();
    std::visit(
        [&](auto& r) {
          using R = std::decay_t<decltype(r)>;
          if constexpr (std::is_same_v<R, PendingRectangle::Resize>) {
            framebuffer_->resize(r.width, r.height);
            emit(RFBEvent::Resized{r.width, r.height});
            // What was gathered so far refers to the old size, so only rectangles after the resize
            // count towards Updated.
            dirty = {};
          } else if constexpr (std::is_same_v<R, PendingRectangle::Copy>) {
            if (r.width >= 1 && r.height >= 1) {
              framebuffer_->copyRect(r.x, r.y, r.width, r.height, r.fromX, r.fromY);
              dirty.add(r.x, r.y, r.width, r.height);
            }
          } else if constexpr (std::is_same_v<R, PendingRectangle::Raw>) {
            framebuffer_->blitRaw(r.x, r.y, r.width, r.height, r.bytes, format_);
            if (r.width > 0 && r.height > 0) dirty.add(r.x, r.y, r.width, r.height);
          } else if constexpr (std::is_same_v<R, PendingRectangle::Zlib>) {
            applyZlib(rectangle);
            if (r.width > 0 && r.height > 0) dirty.add(r.x, r.y, r.width, r.height);
          } else if constexpr (std::is_same_v<R, PendingRectangle::ZRLE>) {
            applyZRLE(rectangle);
            if (r.width > 0 && r.height > 0) dirty.add(r.x, r.y, r.width, r.height);
          } else if constexpr (std::is_same_v<R, PendingRectangle::Video>) {
            // applyVideo() stands first so that the picture is decoded whatever its size. The
            // dirty area starts at the origin, not at the rectangle's own position.
            if (applyVideo(rectangle) && r.width >= 1 && r.height >= 1) dirty.add(0, 0, r.width, r.height);
          } else if constexpr (std::is_same_v<R, PendingRectangle::Pointer>) {
            emit(RFBEvent::PointerPosition{r.x, r.y});
          } else if constexpr (std::is_same_v<R, PendingRectangle::Cursor>) {
            // A viewer that falls behind finds the newest shape, not every one it missed.
            events_.sendReplacingUnread(RFBEvent{RFBEvent::Cursor{std::move(r.cursor)}});
          }
        },
        rectangle.value);
  }
  if (!dirty.empty)
    emit(RFBEvent::Updated{static_cast<int>(dirty.minX), static_cast<int>(dirty.minY),
                           static_cast<int>(dirty.maxX - dirty.minX), static_cast<int>(dirty.maxY - dirty.minY)});
}

void RFBSession::applyZlib(const PendingRectangle& rectangle) {
  const auto& r = std::get<PendingRectangle::Zlib>(rectangle.value);
  // Made at first use and kept for the whole session, because in RFB all Zlib rectangles form one
  // continuous stream; a fresh inflater would lack the history that later rectangles refer to.
  if (!zlibStream_) zlibStream_ = std::make_unique<InflateStream>();
  const auto pixels = inflateStopping([&] {
    return inflateZlibRectangle(*zlibStream_, r.payload, r.width, r.height, format_, kInflatedLimit, &cancelled_);
  });
  framebuffer_->blitRaw(r.x, r.y, r.width, r.height, pixels.bytes(), format_);
}

void RFBSession::applyZRLE(const PendingRectangle& rectangle) {
  const auto& r = std::get<PendingRectangle::ZRLE>(rectangle.value);
  // ZRLE has a continuous stream of its own, separate from Zlib's. Unlike applyZlib(), the decoder
  // is handed the framebuffer itself, so no separate blit follows.
  if (!zrleStream_) zrleStream_ = std::make_unique<InflateStream>();
  inflateStopping([&] {
    decodeZRLERectangle(*zrleStream_, r.payload, r.x, r.y, r.width, r.height, format_, *framebuffer_, kInflatedLimit,
                        &cancelled_);
  });
}

// Returns whether a new picture reached the slot. A decoding error costs only that picture and
// does not end the session, but video without a slot is a protocol error and does.
bool RFBSession::applyVideo(const PendingRectangle& rectangle) {
  const auto& r = std::get<PendingRectangle::Video>(rectangle.value);
  if (!video_) throw RFBError::protocolError("Video outside high performance mode");
  const auto start = now();
  std::exception_ptr failure;
  try {
    // A decoder serves one codec, so a change of codec replaces it; otherwise it is kept from
    // picture to picture.
    if (!decoder_) {
      decoder_ = std::make_unique<VideoDecoder>(r.codec);
    } else if (decoder_->codec() != r.codec) {
      log("Pictures are " + std::string(r.codec.name()) + " now");
      decoder_ = std::make_unique<VideoDecoder>(r.codec);
    }
    auto image = decoder_->decode(r.payload);
    video_->put(std::move(image));
  } catch (...) {
    failure = std::current_exception();
  }
  // updateRequest() clears needsKeyframe_, so of several failures between two requests only the
  // first is logged.
  if (failure) {
    // The picture is dropped; the next request asks for a keyframe.
    if (!needsKeyframe_) log("A picture could not be decoded (" + platform::exceptionText(failure) + "); asking for a keyframe");
    needsKeyframe_ = true;
    if (r.codec == RFBVideoCodec::hevc && countsAgainstTheCodec(failure)) stopAskingForHEVCAfterRepeatedFailures();
    return false;
  }
  // Any HEVC picture that decodes starts the count anew, so occasional failures do not add up to
  // the fallback.
  if (r.codec == RFBVideoCodec::hevc) hevcFailures_ = 0;
  {
    std::lock_guard guard(trafficLock_);
    trafficTotals_.codec = r.codec;
  }
  // The time measured includes creating a decoder, if one was needed, and putting the image into
  // the slot.
  noteVideo(r.payload.size(), now() - start);
  return true;
}

// Feeds two sets of figures: the window, used by the session task alone and restarted after each
// log line, and the running totals, which traffic() reads under the lock from other threads.
void RFBSession::noteVideo(std::uint64_t bytes, std::uint64_t decodeNanoseconds) {
  const auto current = now();
  auto& window = videoStatistics_;
  // Zero marks a window not yet begun; the first picture opens it, after its decoding.
  if (window.since == 0) window.since = current;
  ++window.pictures;
  window.bytes += bytes;
  window.decodeNanoseconds += decodeNanoseconds;
  {
    std::lock_guard guard(trafficLock_);
    ++trafficTotals_.pictures;
    trafficTotals_.decodeNanoseconds += decodeNanoseconds;
  }
  // Looked at only when a picture arrives, so a window may last longer than five seconds; the
  // rates therefore divide by the time really elapsed. 300 pictures with 6'250'000 bytes and 1.5 s
  // of decoding in 5 s give 60.0 fps, 10.00 Mbps and 5.0 ms.
  if (current - window.since < kStatisticsWindow) return;
  const double elapsed = static_cast<double>(current - window.since) / 1e9;
  char line[128];
  std::snprintf(line, sizeof line, "Video: %.1f fps, %.2f Mbps, decoding %.1f ms", window.pictures / elapsed,
                static_cast<double>(window.bytes) * 8 / elapsed / 1e6,
                static_cast<double>(window.decodeNanoseconds) / window.pictures / 1e6);
  log(line);
  window = VideoStatistics{current, 0, 0, 0};
}

void RFBSession::stopAskingForHEVCAfterRepeatedFailures() {
  // The first two failures only count; the third goes on to the fallback.
  if (++hevcFailures_ < kHEVCFailuresBeforeFallback) return;
  // Once HEVC has left the list, further failures end here and the encodings are not sent again.
  if (std::ranges::find(videoEncodings_, RFBEncoding::zezudazudoHEVC) == videoEncodings_.end()) return;
  std::erase(videoEncodings_, RFBEncoding::zezudazudoHEVC);
  log("H.265 pictures could not be decoded; asking for H.264");
  // SetEncodings replaces the server's whole list, so the complete remainder is sent. This is no
  // coroutine, so the message is queued rather than awaited.
  outbound_->submit(Outbound::Pending{RFBMessages::setEncodings(videoEncodings_), {}});
}

}  // namespace rfb
