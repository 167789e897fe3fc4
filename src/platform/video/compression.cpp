#include "platform/video/compression.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/buffer.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
}

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <filesystem>
#include <string>
#include <system_error>

#include "platform/usable_cores.h"
#include "platform/video/annex_b.h"

namespace platform::video {

namespace {

// Keyframes come when the client needs one; the interval only bounds how long a stream
// could go without.
constexpr int kKeyframeInterval = 36000;

// Ultrafast with CABAC, the 8×8 transform and the deblocking filter put back: High profile,
// which without B-frames is Constrained High. Ultrafast's cheap motion search keeps a moving
// 1080p screen within one frame interval at 60 pictures a second on two cores (superfast
// takes a third more); CABAC and the 8×8 transform cost about a sixth more than ultrafast
// alone and buy visibly sharper text on a link of a few megabits.
constexpr const char* kX264Preset = "ultrafast";

// Slices, one per thread, as many as the CPUs this process may use (a process pinned to two
// cores that ran eight would have its slices wait for each other): more than four cut the
// picture into pieces that compress worse and take cores from capture.
int sliceThreads() { return static_cast<int>(std::clamp<std::size_t>(platform::usableCores(), 1, 4)); }

// Half a second of the bitrate: the rate control then has room for a sharp keyframe of a
// still desktop (a buffer of one picture's worth starves it to a smear), while a moving
// picture's size stays near its share of the bitrate.
int rateBuffer(std::int64_t bitrate) { return static_cast<int>(std::min<std::int64_t>(bitrate / 2, INT_MAX)); }

// The time one picture may stand for in the rate control, from a quarter of a frame (two
// pictures of one moment) to a second (the first after a still moment).
constexpr double kShortestShare = 0.25;
constexpr double kLongestShare = 1.0;

class Options {
 public:
  Options() = default;
  ~Options() { av_dict_free(&dictionary_); }
  Options(const Options&) = delete;
  Options& operator=(const Options&) = delete;
  void set(const char* key, const char* value) { av_dict_set(&dictionary_, key, value, 0); }
  AVDictionary** get() { return &dictionary_; }

 private:
  AVDictionary* dictionary_ = nullptr;
};

// A picture lent to libavcodec: the frame's buffer holds a reference until the encoder
// lets go of it, so that nothing is copied on the way in.
void releasePicture(void* opaque, std::uint8_t*) { std::unique_ptr<Picture> held(static_cast<Picture*>(opaque)); }

std::uint8_t h264Type(ByteView unit) { return unit[0] & 0x1F; }
std::uint8_t hevcType(ByteView unit) { return (unit[0] >> 1) & 0x3F; }

// The parameter sets of an Annex B header in the order of `types`; false unless each is there.
bool parameterSetsOf(const AVCodecContext& context, std::initializer_list<std::uint8_t> types, bool hevc,
                     std::vector<Bytes>& out) {
  if (context.extradata == nullptr || context.extradata_size <= 0) return false;
  const auto units = annexBUnits({context.extradata, static_cast<std::size_t>(context.extradata_size)});
  out.clear();
  for (const auto type : types) {
    const auto found = std::find_if(units.begin(), units.end(),
                                    [&](ByteView unit) { return (hevc ? hevcType(unit) : h264Type(unit)) == type; });
    if (found == units.end()) return false;
    out.emplace_back(found->begin(), found->end());
  }
  return true;
}

// The first DRM render node, where VA-API devices are opened.
std::string renderNode() {
  for (int minor = 128; minor < 192; ++minor) {
    const std::string path = "/dev/dri/renderD" + std::to_string(minor);
    std::error_code error;
    if (std::filesystem::exists(path, error)) return path;
  }
  return {};
}

}  // namespace

Status CompressionSession::create(const CompressionSettings& settings, std::unique_ptr<CompressionSession>& out) {
  keepLibavQuiet();
  if (settings.width <= 0 || settings.height <= 0 || settings.width % 2 != 0 || settings.height % 2 != 0 ||
      settings.frameRate <= 0 || settings.bitrate <= 0) {
    return AVERROR(EINVAL);
  }
  std::unique_ptr<CompressionSession> session(new CompressionSession(settings));
  const Status status = settings.codec == Codec::h264 ? createX264(session) : createHEVC(session);
  if (status != 0) return status;
  out = std::move(session);
  return 0;
}

Status CompressionSession::createX264(std::unique_ptr<CompressionSession>& session) {
  const AVCodec* encoder = avcodec_find_encoder_by_name("libx264");
  if (encoder == nullptr) return AVERROR_ENCODER_NOT_FOUND;
  session->context_ = avcodec_alloc_context3(encoder);
  if (session->context_ == nullptr) return AVERROR(ENOMEM);
  AVCodecContext& context = *session->context_;
  context.pix_fmt = AV_PIX_FMT_NV12;
  // x264's frame threads would hold pictures back; slice threads give each picture's
  // packet from its own call.
  context.thread_type = FF_THREAD_SLICE;
  context.thread_count = sliceThreads();

  Options options;
  options.set("preset", kX264Preset);
  options.set("tune", "zerolatency");
  // A picture asked for as a keyframe is an IDR picture that a decoder can start from.
  options.set("forced-idr", "1");
  options.set("x264-params", "scenecut=0:cabac=1:8x8dct=1:deblock=1");
  if (const Status status = session->prepare(); status != 0) return status;
  if (const int r = avcodec_open2(session->context_, encoder, options.get()); r < 0) return r;
  if (!parameterSetsOf(context, {7, 8}, false, session->parameterSets_)) return AVERROR_EXTERNAL;
  session->changesBitrate_ = true;
  return 0;
}

Status CompressionSession::createHEVC(std::unique_ptr<CompressionSession>& session) {
  const std::string node = renderNode();
  if (node.empty()) return AVERROR(ENODEV);
  if (const int r = av_hwdevice_ctx_create(&session->device_, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0); r < 0)
    return r;
  const AVCodec* encoder = avcodec_find_encoder_by_name("hevc_vaapi");
  if (encoder == nullptr) return AVERROR_ENCODER_NOT_FOUND;

  session->hardwareFrames_ = av_hwframe_ctx_alloc(session->device_);
  session->hardwareFrame_ = av_frame_alloc();
  if (session->hardwareFrames_ == nullptr || session->hardwareFrame_ == nullptr) return AVERROR(ENOMEM);
  auto& frames = *reinterpret_cast<AVHWFramesContext*>(session->hardwareFrames_->data);
  frames.format = AV_PIX_FMT_VAAPI;
  frames.sw_format = AV_PIX_FMT_NV12;
  frames.width = session->settings_.width;
  frames.height = session->settings_.height;
  frames.initial_pool_size = 4;
  if (const int r = av_hwframe_ctx_init(session->hardwareFrames_); r < 0) return r;

  session->context_ = avcodec_alloc_context3(encoder);
  if (session->context_ == nullptr) return AVERROR(ENOMEM);
  session->context_->pix_fmt = AV_PIX_FMT_VAAPI;
  session->context_->hw_frames_ctx = av_buffer_ref(session->hardwareFrames_);
  if (session->context_->hw_frames_ctx == nullptr) return AVERROR(ENOMEM);

  Options options;
  // One picture in the hardware's queue at a time: each picture's packet comes back from
  // its own call.
  options.set("async_depth", "1");
  options.set("rc_mode", "VBR");
  if (const Status status = session->prepare(); status != 0) return status;
  if (const int r = avcodec_open2(session->context_, encoder, options.get()); r < 0) return r;
  if (!parameterSetsOf(*session->context_, {32, 33, 34}, true, session->parameterSets_)) return AVERROR_EXTERNAL;
  return 0;
}

// The settings both encoders share, before the encoder is opened.
Status CompressionSession::prepare() {
  frame_ = av_frame_alloc();
  packet_ = av_packet_alloc();
  if (frame_ == nullptr || packet_ == nullptr) return AVERROR(ENOMEM);
  AVCodecContext& context = *context_;
  context.width = settings_.width;
  context.height = settings_.height;
  context.time_base = AVRational{1, kClockRate};
  context.framerate = AVRational{settings_.frameRate, 1};
  context.gop_size = kKeyframeInterval;
  context.max_b_frames = 0;
  // The parameter sets come once, in the header, and the server puts them before each
  // keyframe itself.
  context.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The pictures' colours, signalled so that every decoder converts them back alike.
  context.color_primaries = AVCOL_PRI_BT709;
  context.color_trc = AVCOL_TRC_BT709;
  context.colorspace = AVCOL_SPC_BT709;
  context.color_range = AVCOL_RANGE_MPEG;
  applyBitrate(settings_.bitrate);
  return 0;
}

CompressionSession::~CompressionSession() {
  av_frame_free(&hardwareFrame_);
  av_frame_free(&frame_);
  av_packet_free(&packet_);
  avcodec_free_context(&context_);
  av_buffer_unref(&hardwareFrames_);
  av_buffer_unref(&device_);
}

void CompressionSession::applyBitrate(std::int64_t bitrate) {
  // x264 takes a changed rate and buffer at the next picture.
  context_->bit_rate = bitrate;
  context_->rc_max_rate = bitrate;
  context_->rc_buffer_size = rateBuffer(bitrate);
  settings_.bitrate = bitrate;
}

Status CompressionSession::setBitrate(std::int64_t bitrate) {
  if (bitrate <= 0) return AVERROR(EINVAL);
  if (changesBitrate_) applyBitrate(bitrate);
  return 0;
}

void CompressionSession::paceRateControl(std::int64_t presentationTime) {
  // x264's low-latency rate control takes every picture for one of a constant frame rate
  // (going by the presentation times would hold each picture back until the next one came),
  // so a screen that changes less often would get only the frame rate's share of the
  // bitrate for each picture it sends and undershoot. The rate it is given for each picture
  // makes up for the time the picture really stands for; the buffer stays that of the real
  // bitrate, which bounds a picture after a long still moment.
  const double frameRate = settings_.frameRate;
  double seconds = 1.0 / frameRate;
  if (previousPresentationTime_) {
    const double gap = static_cast<double>(presentationTime - *previousPresentationTime_) / kClockRate;
    seconds = std::clamp(gap, kShortestShare / frameRate, kLongestShare);
  }
  previousPresentationTime_ = presentationTime;
  const auto paced = std::llround(static_cast<double>(settings_.bitrate) * seconds * frameRate);
  context_->bit_rate = paced;
  context_->rc_max_rate = paced;
  context_->rc_buffer_size = rateBuffer(settings_.bitrate);
}

Status CompressionSession::frameFor(const Picture& picture, AVFrame*& frame) {
  if (!picture || picture->width() != settings_.width || picture->height() != settings_.height)
    return AVERROR(EINVAL);
  frame_->format = AV_PIX_FMT_NV12;
  frame_->width = picture->width();
  frame_->height = picture->height();
  frame_->data[0] = const_cast<std::uint8_t*>(picture->luma());
  frame_->data[1] = const_cast<std::uint8_t*>(picture->chroma());
  frame_->linesize[0] = static_cast<int>(picture->lumaStride());
  frame_->linesize[1] = static_cast<int>(picture->chromaStride());
  const std::size_t bytes = picture->lumaStride() * static_cast<std::size_t>(picture->height()) * 3 / 2;
  auto held = std::make_unique<Picture>(picture);
  frame_->buf[0] = av_buffer_create(frame_->data[0], bytes, releasePicture, held.get(), AV_BUFFER_FLAG_READONLY);
  if (frame_->buf[0] == nullptr) return AVERROR(ENOMEM);
  held.release();  // the buffer owns it now
  if (device_ == nullptr) {
    frame = frame_;
    return 0;
  }
  const int got = av_hwframe_get_buffer(hardwareFrames_, hardwareFrame_, 0);
  const int copied = got < 0 ? got : av_hwframe_transfer_data(hardwareFrame_, frame_, 0);
  av_frame_unref(frame_);
  if (copied < 0) {
    av_frame_unref(hardwareFrame_);
    return copied;
  }
  frame = hardwareFrame_;
  return 0;
}

Status CompressionSession::encode(const Picture& picture, std::int64_t presentationTime, bool forceKeyframe,
                                  CompressedSample& out) {
  out = CompressedSample{};
  AVFrame* frame = nullptr;
  if (const Status status = frameFor(picture, frame); status != 0) return status;
  if (changesBitrate_) paceRateControl(presentationTime);
  frame->pts = presentationTime;
  frame->pict_type = forceKeyframe ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
  const int sent = avcodec_send_frame(context_, frame);
  av_frame_unref(frame);
  if (sent < 0) return sent;
  const int received = avcodec_receive_packet(context_, packet_);
  if (received == AVERROR(EAGAIN)) return 0;
  if (received < 0) return received;
  appendLengthPrefixed(out.data, {packet_->data, static_cast<std::size_t>(packet_->size)});
  out.keyframe = (packet_->flags & AV_PKT_FLAG_KEY) != 0;
  out.presentationTime = packet_->pts;
  av_packet_unref(packet_);
  return 0;
}

}  // namespace platform::video
