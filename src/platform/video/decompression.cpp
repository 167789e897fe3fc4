#include "platform/video/decompression.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <cerrno>
#include <cstring>

namespace platform::video {

Status decoderNotFoundStatus() { return AVERROR_DECODER_NOT_FOUND; }
Status outOfMemoryStatus() { return AVERROR(ENOMEM); }
Status invalidDataStatus() { return AVERROR_INVALIDDATA; }

bool meansDecoderUnavailable(Status status) {
  return status == AVERROR_DECODER_NOT_FOUND || status == AVERROR(ENOMEM);
}

namespace {

void appendU16(Bytes& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

constexpr std::size_t kMaxParameterSet = 0xFFFF;  // the record's 16-bit length fields

// avcC (ISO/IEC 14496-15, 5.3.3.1): profile, compatibility and level are copied from the SPS.
Status avcConfiguration(std::span<const ByteView> sets, Bytes& out) {
  if (sets.size() != 2) return AVERROR_INVALIDDATA;
  const ByteView sps = sets[0];
  const ByteView pps = sets[1];
  if (sps.size() < 4 || pps.empty() || sps.size() > kMaxParameterSet || pps.size() > kMaxParameterSet)
    return AVERROR_INVALIDDATA;
  out = {1, sps[1], sps[2], sps[3], 0xFF /* 4-byte NAL lengths */, 0xE1 /* one SPS */};
  appendU16(out, sps.size());
  append(out, sps);
  out.push_back(1);  // one PPS
  appendU16(out, pps.size());
  append(out, pps);
  return 0;
}

// hvcC (ISO/IEC 14496-15, 8.3.3.1): a 23-byte header, then one array per parameter-set kind.
// The decoder reads only the NAL length size and the arrays, so the profile fields stay 0.
Status hevcConfiguration(std::span<const ByteView> sets, Bytes& out) {
  if (sets.size() != 3) return AVERROR_INVALIDDATA;
  out.assign(23, 0);
  out[0] = 1;
  out[13] = 0xF0;  // reserved bits around min_spatial_segmentation_idc
  out[15] = 0xFC;
  out[16] = 0xFD;  // chroma format 4:2:0 with its reserved bits
  out[17] = 0xF8;
  out[18] = 0xF8;
  out[21] = 0x03;  // 4-byte NAL lengths
  out[22] = 3;     // arrays: VPS, SPS, PPS
  const std::uint8_t types[3] = {32, 33, 34};
  for (std::size_t i = 0; i < 3; ++i) {
    if (sets[i].empty() || sets[i].size() > kMaxParameterSet) return AVERROR_INVALIDDATA;
    out.push_back(0x80 | types[i]);  // complete array of that type
    appendU16(out, 1);
    appendU16(out, sets[i].size());
    append(out, sets[i]);
  }
  return 0;
}

}  // namespace

Status FormatDescription::make(Codec codec, std::span<const ByteView> parameterSets,
                               std::shared_ptr<const FormatDescription>& out) {
  Bytes configuration;
  const Status status = codec == Codec::h264 ? avcConfiguration(parameterSets, configuration)
                                             : hevcConfiguration(parameterSets, configuration);
  if (status != 0) return status;
  out = std::shared_ptr<const FormatDescription>(new FormatDescription(codec, std::move(configuration)));
  return 0;
}

Sample::Sample() = default;

Sample::~Sample() { av_packet_free(&packet_); }

Sample::Sample(Sample&& other) noexcept : packet_(other.packet_) { other.packet_ = nullptr; }

Sample& Sample::operator=(Sample&& other) noexcept {
  if (this != &other) {
    av_packet_free(&packet_);
    packet_ = other.packet_;
    other.packet_ = nullptr;
  }
  return *this;
}

Status Sample::make(std::size_t size, Sample& out) {
  // An empty packet would tell the decoder that the stream ended.
  if (size == 0 || size > static_cast<std::size_t>(INT32_MAX - AV_INPUT_BUFFER_PADDING_SIZE)) return AVERROR(EINVAL);
  Sample sample;
  sample.packet_ = av_packet_alloc();
  if (sample.packet_ == nullptr) return AVERROR(ENOMEM);
  if (const int r = av_new_packet(sample.packet_, static_cast<int>(size)); r < 0) return r;
  out = std::move(sample);
  return 0;
}

std::span<std::uint8_t> Sample::bytes() {
  if (packet_ == nullptr) return {};
  return {packet_->data, static_cast<std::size_t>(packet_->size)};
}

Status DecompressionSession::create(const FormatDescription& format, std::unique_ptr<DecompressionSession>& out) {
  keepLibavQuiet();
  const AVCodec* decoder = avcodec_find_decoder(format.codec() == Codec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
  if (decoder == nullptr) return AVERROR_DECODER_NOT_FOUND;
  std::unique_ptr<DecompressionSession> session(new DecompressionSession);
  session->context_ = avcodec_alloc_context3(decoder);
  session->frame_ = av_frame_alloc();
  if (session->context_ == nullptr || session->frame_ == nullptr) return AVERROR(ENOMEM);

  const Bytes& configuration = format.configuration();
  auto* extradata = static_cast<std::uint8_t*>(av_mallocz(configuration.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (extradata == nullptr) return AVERROR(ENOMEM);
  std::memcpy(extradata, configuration.data(), configuration.size());
  session->context_->extradata = extradata;
  session->context_->extradata_size = static_cast<int>(configuration.size());

  // Frame threading delays every picture by a picture per thread; the caller needs each
  // picture back from its own call. Slice threading keeps that and still uses the cores
  // when the encoder cut pictures into slices.
  session->context_->thread_type = FF_THREAD_SLICE;
  session->context_->thread_count = 0;
  session->context_->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (const int r = avcodec_open2(session->context_, decoder, nullptr); r < 0) return r;
  out = std::move(session);
  return 0;
}

DecompressionSession::~DecompressionSession() {
  sws_freeContext(scaler_);
  av_frame_free(&frame_);
  avcodec_free_context(&context_);
}

Status DecompressionSession::decode(Sample& sample, ImageBuffer& image) {
  image.reset();
  if (sample.packet_ == nullptr) return AVERROR(EINVAL);
  if (const int r = avcodec_send_packet(context_, sample.packet_); r < 0) return r;
  for (;;) {
    const int r = avcodec_receive_frame(context_, frame_);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    // A concealed picture would hide a broken reference chain; failing it makes the caller
    // ask for a keyframe instead.
    const bool damaged = frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT) != 0;
    const Status status = damaged ? AVERROR_INVALIDDATA : convert(*frame_, image);
    av_frame_unref(frame_);
    if (status != 0) {
      image.reset();
      return status;
    }
  }
}

Status DecompressionSession::convert(const AVFrame& frame, ImageBuffer& image) {
  const auto format = static_cast<AVPixelFormat>(frame.format);
  scaler_ = sws_getCachedContext(scaler_, frame.width, frame.height, format, frame.width, frame.height,
                                 AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr, nullptr);
  if (scaler_ == nullptr) return AVERROR(EINVAL);

  // The picture's own colour matrix and range, as the stream signals them (BT.601 when it
  // says nothing).
  int* inverse = nullptr;
  int* table = nullptr;
  int sourceRange = 0, destinationRange = 0, brightness = 0, contrast = 0, saturation = 0;
  if (sws_getColorspaceDetails(scaler_, &inverse, &sourceRange, &table, &destinationRange, &brightness, &contrast,
                               &saturation) >= 0) {
    const int* coefficients = sws_getCoefficients(frame.colorspace);
    const int fullRange = frame.color_range == AVCOL_RANGE_JPEG ? 1 : 0;
    sws_setColorspaceDetails(scaler_, coefficients, fullRange, table, destinationRange, brightness, contrast,
                             saturation);
  }

  auto converted = std::make_shared<BgraImage>(frame.width, frame.height);
  std::uint8_t* planes[4] = {converted->mutableData(), nullptr, nullptr, nullptr};
  const int strides[4] = {static_cast<int>(converted->bytesPerRow()), 0, 0, 0};
  const int rows = sws_scale(scaler_, frame.data, frame.linesize, 0, frame.height, planes, strides);
  if (rows != frame.height) return AVERROR(EINVAL);
  image = std::move(converted);
  return 0;
}

}  // namespace platform::video
