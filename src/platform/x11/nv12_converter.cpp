/*
 * Converts BGRX pixels to NV12 by one of two routes, fixed in the constructor. With context_ null,
 * convert() hands the work to convertBgrxToNv12(); otherwise libswscale scales and converts. For
 * libswscale the two frames get their format and size once, and each convert() call only points
 * them at the caller's memory, so the pixels and the picture must stay valid until it returns.
 */
#include "platform/x11/nv12_converter.h"

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <stdexcept>

#include "platform/usable_cores.h"
#include "platform/x11/bgrx_to_nv12.h"

namespace platform::x11 {

namespace {

// sws_scale_frame() allocates frames that own no buffer; ours are borrowed, so each gets a
// buffer reference that frees nothing.
void noFree(void*, std::uint8_t*) {}

// Drops the wrapper left from the previous call before making a new one, as overwriting the
// pointer would leak it. The memory behind either wrapper stays the caller's.
void borrow(AVFrame* frame, int plane, std::uint8_t* data, std::size_t size) {
  av_buffer_unref(&frame->buf[plane]);
  frame->buf[plane] = av_buffer_create(data, size, noFree, nullptr, 0);
  if (!frame->buf[plane]) throw std::bad_alloc();
  frame->data[plane] = data;
}

}  // namespace

Nv12Converter::Nv12Converter(int sourceWidth, int sourceHeight, int pictureWidth, int pictureHeight)
    : sourceWidth_(sourceWidth), sourceHeight_(sourceHeight), pictureWidth_(pictureWidth), pictureHeight_(pictureHeight) {
  // Equal and even sides leave context_ null: 1920x1080 to 1920x1080 takes the direct route, while
  // 1365x767 goes through libswscale even at its own size.
  if (sourceWidth == pictureWidth && sourceHeight == pictureHeight && sourceWidth % 2 == 0 && sourceHeight % 2 == 0)
    return;
  context_ = sws_alloc_context();
  source_ = av_frame_alloc();
  destination_ = av_frame_alloc();
  // The destructor does not run when a constructor throws, so whatever was allocated is released
  // here; the free functions accept null.
  if (!context_ || !source_ || !destination_) {
    sws_freeContext(context_);
    av_frame_free(&source_);
    av_frame_free(&destination_);
    throw std::bad_alloc();
  }
  av_opt_set_int(context_, "srcw", sourceWidth, 0);
  av_opt_set_int(context_, "srch", sourceHeight, 0);
  av_opt_set_int(context_, "src_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(context_, "dstw", pictureWidth, 0);
  av_opt_set_int(context_, "dsth", pictureHeight, 0);
  av_opt_set_int(context_, "dst_format", AV_PIX_FMT_NV12, 0);
  av_opt_set_int(context_, "sws_flags", SWS_BILINEAR, 0);
  // Held between 1 and 4: 16 usable cores give 4 threads, and a count of 0 still gives 1.
  av_opt_set_int(context_, "threads", static_cast<std::int64_t>(std::clamp<std::size_t>(usableCores(), 1, 4)), 0);
  if (sws_init_context(context_, nullptr, nullptr) < 0) {
    sws_freeContext(context_);
    context_ = nullptr;
    av_frame_free(&source_);
    av_frame_free(&destination_);
    throw std::runtime_error("The colour converter refuses " + std::to_string(sourceWidth) + "x" +
                             std::to_string(sourceHeight) + " to " + std::to_string(pictureWidth) + "x" +
                             std::to_string(pictureHeight));
  }
  // The same BT.709 table serves both sides. Contrast and saturation are 16.16 fixed point, so 1
  // << 16 is 1.0 and leaves them unchanged, as does a brightness of 0.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  // Screen pixels are full range; the pictures are limited (video) range, as their
  // encoder announces.
  sws_setColorspaceDetails(context_, bt709, 1, bt709, 0, 0, 1 << 16, 1 << 16);

  source_->format = AV_PIX_FMT_BGR0;
  source_->width = sourceWidth;
  source_->height = sourceHeight;
  destination_->format = AV_PIX_FMT_NV12;
  destination_->width = pictureWidth;
  destination_->height = pictureHeight;
}

Nv12Converter::~Nv12Converter() {
  sws_freeContext(context_);
  av_frame_free(&source_);
  av_frame_free(&destination_);
}

void Nv12Converter::convert(const std::uint8_t* pixels, std::size_t bytesPerRow, video::Nv12Picture& picture) {
  if (!context_) {
    convertBgrxToNv12({pixels, bytesPerRow, sourceWidth_, sourceHeight_},
                      {picture.mutableLuma(), picture.lumaStride(), picture.mutableChroma(), picture.chromaStride()});
    return;
  }
  // AVFrame has only mutable data pointers; the cast is for its type, as the source frame is only
  // read.
  borrow(source_, 0, const_cast<std::uint8_t*>(pixels), bytesPerRow * static_cast<std::size_t>(sourceHeight_));
  source_->linesize[0] = static_cast<int>(bytesPerRow);
  const std::size_t stride = picture.lumaStride();
  borrow(destination_, 0, picture.mutableLuma(), stride * static_cast<std::size_t>(pictureHeight_));
  // NV12 has one row of interleaved chroma for two rows of luma: 540 for a picture 1080 high.
  borrow(destination_, 1, picture.mutableChroma(), stride * static_cast<std::size_t>(pictureHeight_ / 2));
  destination_->linesize[0] = static_cast<int>(stride);
  destination_->linesize[1] = static_cast<int>(picture.chromaStride());
  if (sws_scale_frame(context_, destination_, source_) < 0)
    throw std::runtime_error("The colour converter failed");
}

}  // namespace platform::x11
