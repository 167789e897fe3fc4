// H.264 and HEVC decoding of 120 pictures at 1920x1080 made by the ffmpeg command line:
// VideoDecoder (one picture in, one BGRA image out) beside a bare libavcodec loop on the
// same pictures with the same decoder settings (slice threads, low delay) and the same
// conversion to BGRA, in the same run, their repetitions interleaved.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <vector>

#include "bench/benchmark_main.h"
#include "rfb/encoding/video_decoder.h"
#include "support/video_fixtures.h"

namespace {

using testing_support::EncodedVideo;
using testing_support::VideoCodec;

constexpr int kPictures = 120;

const EncodedVideo& video(VideoCodec codec) {
  static testing_support::TemporaryDirectory directory;
  static EncodedVideo h264, hevc;
  auto& v = codec == VideoCodec::h264 ? h264 : hevc;
  if (v.pictures.empty()) v = testing_support::encodeTestVideo(codec, 1920, 1080, kPictures, directory.path());
  return v;
}

// Wall-clock seconds per picture (the benchmarks run on real time: the decoder's slice
// threads do part of the work).
void perPicture(benchmark::State& state, std::size_t pictures) {
  state.counters["s/picture"] = benchmark::Counter(
      static_cast<double>(pictures), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void ours(benchmark::State& state, VideoCodec codec) {
  const auto& v = video(codec);
  for (auto _ : state) {
    rfb::VideoDecoder decoder(codec == VideoCodec::h264 ? rfb::RFBVideoCodec::h264 : rfb::RFBVideoCodec::hevc);
    for (const auto& picture : v.pictures) benchmark::DoNotOptimize(decoder.decode(picture));
  }
  perPicture(state, v.pictures.size());
}

// The same pictures as Annex B access units, which libavcodec reads without any
// configuration record.
std::vector<platform::Bytes> annexB(const EncodedVideo& v) {
  std::vector<platform::Bytes> out;
  for (const auto& picture : v.pictures) {
    platform::Bytes unit;
    for (const auto& nal : testing_support::nalUnitsOf(picture)) {
      unit.insert(unit.end(), {0, 0, 0, 1});
      unit.insert(unit.end(), nal.begin(), nal.end());
    }
    out.push_back(std::move(unit));
  }
  return out;
}

void bareLoop(benchmark::State& state, VideoCodec codec) {
  const auto& v = video(codec);
  const auto units = annexB(v);
  std::vector<std::uint8_t> bgra(1920 * 1080 * 4);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  for (auto _ : state) {
    const AVCodec* decoder = avcodec_find_decoder(codec == VideoCodec::h264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_HEVC);
    AVCodecContext* context = avcodec_alloc_context3(decoder);
    context->thread_type = FF_THREAD_SLICE;
    context->thread_count = 0;
    context->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (avcodec_open2(context, decoder, nullptr) < 0) throw std::runtime_error("open failed");
    SwsContext* scaler = nullptr;
    int decoded = 0;
    for (const auto& unit : units) {
      av_new_packet(packet, static_cast<int>(unit.size()));
      std::copy(unit.begin(), unit.end(), packet->data);
      avcodec_send_packet(context, packet);
      av_packet_unref(packet);
      while (avcodec_receive_frame(context, frame) == 0) {
        scaler = sws_getCachedContext(scaler, frame->width, frame->height, static_cast<AVPixelFormat>(frame->format),
                                      frame->width, frame->height, AV_PIX_FMT_BGRA, SWS_BICUBIC, nullptr, nullptr,
                                      nullptr);
        std::uint8_t* planes[4] = {bgra.data(), nullptr, nullptr, nullptr};
        const int strides[4] = {1920 * 4, 0, 0, 0};
        sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides);
        av_frame_unref(frame);
        ++decoded;
      }
    }
    if (decoded != static_cast<int>(units.size())) state.SkipWithError("the bare loop lost pictures");
    sws_freeContext(scaler);
    avcodec_free_context(&context);
  }
  av_frame_free(&frame);
  av_packet_free(&packet);
  perPicture(state, units.size());
}

BENCHMARK_CAPTURE(ours, h264, VideoCodec::h264)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK_CAPTURE(bareLoop, h264, VideoCodec::h264)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK_CAPTURE(ours, hevc, VideoCodec::hevc)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK_CAPTURE(bareLoop, hevc, VideoCodec::hevc)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_QUIET);
  return bench::runBenchmarks(argc, argv);
}
