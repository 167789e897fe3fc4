// H.264 encoding of 1920x1080 synthetic desktop pictures: VideoEncoder (the screen server's
// encoder, each picture handed to its thread and the strand resumed) beside the ffmpeg
// command line's libx264 with the same settings on the same pictures, in the same run,
// rounds alternating. Both figures are the encoder's alone: ours from handing a picture over
// to having its bytes back on the strand, ffmpeg's from its own timing of every call into
// the encoder (-benchmark_all), so that its reading of the raw pictures does not count. Each
// side goes first in every other round.
//
//   server_video_encode_bench [--pictures N] [--rounds N]

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>
#include <vector>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "platform/usable_cores.h"
#include "server/video_encoder.h"
#include "support/child_process.h"
#include "support/signal_cleanup.h"
#include "synthetic_picture.h"

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Encodes the same set of pictures on both sides and prints how the encode times compare. The
// pictures are made once and kept twice: in memory for VideoEncoder and as a raw NV12 file for the
// ffmpeg child process. Each round then runs both sides on that set, ours through a coroutine
// timed picture by picture, ffmpeg's by parsing the timing lines in its log. Times stay in seconds
// until they are printed, and the closing figures are medians over the rounds. The raw file has to
// be complete before the first round and stay in place until the last.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::int64_t kBitrate = 6'000'000;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Takes the nearest rank without interpolating: for 240 values, p = 0.95 gives 0.95 * 239 + 0.5 =
// 227.55, so index 227 of the sorted copy. The vector comes by value, so the caller's keeps its
// order. It must hold at least one value, since size() - 1 wraps round on an empty one.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

// One pass over the pictures: perPicture and total are in seconds, bytes is the encoded size
// summed over the pass.
struct OurRun {
  std::vector<double> perPicture;
  double total = 0;
  std::size_t bytes = 0;
};

// Builds a new pool and encoder for each call, so no encoder state passes from one round to the
// next. Both are constructed before the clock starts and so stay out of the total.
OurRun encodeOurs(const std::vector<platform::video::Picture>& pictures) {
  platform::IoPool pool(1);
  server::EncoderSettings settings{kWidth, kHeight, kBitrate, rfb::RFBVideoCodec::h264,
                                   rfb::VideoStreamOptions::FrameRate::fps60};
  server::VideoEncoder encoder(settings);
  // The coroutine reaches encoder and pictures through the lambda's captures, which live in the
  // closure and not in the coroutine frame. The closure therefore has a name and outlives the
  // blocking get() below; a temporary one would leave the captures dangling.
  auto work = [&]() -> asio::awaitable<OurRun> {
    OurRun run;
    const auto began = Clock::now();
    for (std::size_t i = 0; i < pictures.size(); ++i) {
      const auto start = Clock::now();
      // The next picture is handed over after this one's bytes are back, so the times do not
      // overlap. Timestamps are in seconds at 60 pictures a second, picture 30 being at 0.5, and
      // the last argument is true for picture 0 alone.
      auto frame = co_await encoder.encode(pictures[i], static_cast<double>(i) / 60, i == 0);
      run.perPicture.push_back(seconds(Clock::now() - start));
      run.bytes += frame.data.size();
    }
    run.total = seconds(Clock::now() - began);
    co_return run;
  };
  auto task = work();
  // Blocks the calling thread until the pass is done, and rethrows here whatever the coroutine
  // threw.
  return asio::co_spawn(pool.makeStrand(), std::move(task), asio::use_future).get();
}

// Options before -i describe the raw input, which has no header: its size and pixel format must
// match what main writes, or ffmpeg would cut the pictures at the wrong bytes. The settings after
// it have to follow those of VideoEncoder for the comparison to hold.
std::vector<std::string> ffmpegCommand(const std::string& raw, std::size_t pictures, int threads) {
  const std::string rate = std::to_string(kBitrate);
  // The key frame interval of 36000 is above the 10,000 pictures a round may have, so no periodic
  // key frame falls inside a run. The rate buffer is half the bitrate, 3,000,000 bits or half a
  // second's worth.
  return {"ffmpeg", "-nostdin", "-y", "-benchmark_all", "-f", "rawvideo", "-pix_fmt", "nv12", "-s",
          std::to_string(kWidth) + "x" + std::to_string(kHeight), "-r", "60", "-i", raw, "-frames:v",
          std::to_string(pictures), "-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-forced-idr",
          "1", "-x264-params", "scenecut=0:cabac=1:8x8dct=1:deblock=1", "-g", "36000", "-bf", "0", "-b:v", rate, "-maxrate", rate, "-bufsize",
          std::to_string(kBitrate / 2), "-threads", std::to_string(threads), "-thread_type", "slice",
          "-color_primaries", "bt709", "-color_trc", "bt709", "-colorspace", "bt709", "-color_range", "tv", "-f",
          "h264", "/dev/null"};
}

// ffmpeg's own timing of each call into the encoder (-benchmark_all: "bench: U user S sys
// R real encode_video"), summed for each picture between the reads of two pictures.
std::vector<double> ffmpegEncodeTimes(const std::vector<std::string>& argv, const std::string& log) {
  std::remove(log.c_str());  // the child appends
  testing_support::ChildProcess ffmpeg(argv, log);
  if (const int status = ffmpeg.wait(std::chrono::minutes(5)); status != 0) {
    std::fprintf(stderr, "ffmpeg failed with status %d; see %s\n", status, log.c_str());
    std::exit(1);
  }
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<double> perPicture;
  bool inPicture = false;
  // Adjacent encode_video lines add up to one picture, and a line for any other step closes it.
  // Two such lines of 3000 and 200 microseconds followed by another step give a single entry of
  // 0.0032 s. Text after "bench:" in another form is skipped and closes nothing.
  for (std::size_t at = all.find("bench:"); at != std::string::npos; at = all.find("bench:", at + 1)) {
    long long user = 0, sys = 0, real = 0;
    char what[32] = {};
    if (std::sscanf(all.c_str() + at, "bench: %lld user %lld sys %lld real %31s", &user, &sys, &real, what) != 4)
      continue;
    if (std::strcmp(what, "encode_video") != 0) {
      inPicture = false;
      continue;
    }
    if (!inPicture) perPicture.push_back(0);
    inPicture = true;
    perPicture.back() += static_cast<double>(real) * 1e-6;
  }
  return perPicture;
}

// With an even count this is the upper of the two middle values, not their mean: of four, the
// third.
double median(std::vector<double> values) { return percentile(std::move(values), 0.5); }

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"H.264 encoding of 1920x1080 synthetic desktop pictures by the screen server's encoder, beside the "
               "ffmpeg command line's libx264 with the same settings.",
               "server_video_encode_bench"};
  std::size_t pictureCount = 240;
  int rounds = 3;
  app.add_option("--pictures", pictureCount, "pictures a round")
      ->check(CLI::Range(std::size_t{2}, std::size_t{10'000}))
      ->capture_default_str();
  app.add_option("--rounds", rounds, "rounds, each side going first in every other one")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();

  // Member order matters: path is initialised first because the two entries after it are built
  // from it. The process ID keeps runs at the same time apart, and /dev/shm holds the file in
  // memory, so the disk plays no part.
  struct RawFile {
    std::string path = "/dev/shm/zez-encode-bench-" + std::to_string(::getpid()) + ".nv12";
    testing_support::Leftover listed = testing_support::Leftover::path(path);
    testing_support::Leftover listedLog = testing_support::Leftover::path(path + ".log");
    ~RawFile() {
      std::remove(path.c_str());
      std::remove((path + ".log").c_str());
    }
  } file;
  const auto& raw = file.path;
  std::vector<platform::video::Picture> pictures;
  {
    // The inner block closes the stream, which flushes it before ffmpeg opens the file. A picture
    // takes 1920 * 1080 * 3 / 2 = 3,110,400 bytes, so the default 240 need about 746 MB here,
    // besides the copies in memory.
    std::ofstream out(raw, std::ios::binary);
    const server::SyntheticScene scene{kWidth, kHeight, false};
    for (std::size_t i = 0; i < pictureCount; ++i) {
      auto picture = server::makeSyntheticPicture(scene, static_cast<std::int64_t>(i));
      // Rows are written one at a time because the stride may be wider than the picture, and
      // padding would shift all that follows. The chroma plane has half the rows but the same
      // width in bytes, U and V being interleaved.
      for (int y = 0; y < kHeight; ++y)
        out.write(reinterpret_cast<const char*>(picture->luma() + static_cast<std::size_t>(y) * picture->lumaStride()),
                  kWidth);
      for (int y = 0; y < kHeight / 2; ++y)
        out.write(
            reinterpret_cast<const char*>(picture->chroma() + static_cast<std::size_t>(y) * picture->chromaStride()),
            kWidth);
      pictures.push_back(std::move(picture));
    }
  }
  // Between 1 and 4 threads for ffmpeg: 16 usable cores give 4.
  const int threads = static_cast<int>(std::clamp<std::size_t>(platform::usableCores(), 1, 4));

  std::vector<double> ourMeans, ourP50, ourP95, theirMeans, theirP50, theirP95, pairedRatios;
  std::size_t ourBytes = 0;
  for (int round = 0; round < rounds; ++round) {
    OurRun ours;
    std::vector<double> theirs;
    bench::inTurn(
        static_cast<std::size_t>(round), [&] { ours = encodeOurs(pictures); },
        [&] { theirs = ffmpegEncodeTimes(ffmpegCommand(raw, pictureCount, threads), raw + ".log"); });
    ourBytes = ours.bytes;
    // Our mean comes from the whole pass, so it includes the small bookkeeping between pictures;
    // ffmpeg's comes from the sum of its parsed times, divided by the number of pictures found in
    // the log.
    ourMeans.push_back(ours.total / static_cast<double>(pictureCount));
    ourP50.push_back(percentile(ours.perPicture, 0.5));
    ourP95.push_back(percentile(ours.perPicture, 0.95));
    double theirTotal = 0;
    for (const double t : theirs) theirTotal += t;
    theirMeans.push_back(theirTotal / static_cast<double>(theirs.size()));
    theirP50.push_back(percentile(theirs, 0.5));
    theirP95.push_back(percentile(theirs, 0.95));
    pairedRatios.push_back(ourMeans.back() / theirMeans.back());
    std::printf("round %d: VideoEncoder mean %.2f ms (p50 %.2f, p95 %.2f); ffmpeg libx264 mean %.2f ms (p50 %.2f, "
                "p95 %.2f) over %zu pictures\n",
                round + 1, ourMeans.back() * 1e3, ourP50.back() * 1e3, ourP95.back() * 1e3, theirMeans.back() * 1e3,
                theirP50.back() * 1e3, theirP95.back() * 1e3, theirs.size());
  }
  // This can differ from the paired median below. With means of 4, 6, 5 ms against 4, 6, 4 ms it
  // is 5 / 4 = 1.25, while the pairs give 1, 1 and 1.25, whose median is 1.
  const double ratio = median(ourMeans) / median(theirMeans);
  std::printf("\n%zu pictures of %dx%d, ultrafast+CABAC+8x8/zerolatency, %lld bit/s, %d slice threads, %zu bytes out\n",
              pictureCount, kWidth, kHeight, static_cast<long long>(kBitrate), threads, ourBytes);
  std::printf("VideoEncoder      mean %.2f ms  p50 %.2f ms  p95 %.2f ms a picture (medians of %d rounds)\n",
              median(ourMeans) * 1e3, median(ourP50) * 1e3, median(ourP95) * 1e3, rounds);
  std::printf("ffmpeg + libx264  mean %.2f ms  p50 %.2f ms  p95 %.2f ms a picture\n", median(theirMeans) * 1e3,
              median(theirP50) * 1e3, median(theirP95) * 1e3);
  std::printf("ratio             mean %.2f  p50 %.2f  p95 %.2f (target 1.10 at most)\n", ratio,
              median(ourP50) / median(theirP50), median(ourP95) / median(theirP95));
  // Each round's two runs follow each other, so their ratio sees the same load; on a busy
  // machine its median is the steadier figure.
  std::printf("ratio of means, each round's pair: median %.2f, best %.2f\n", median(pairedRatios),
              *std::min_element(pairedRatios.begin(), pairedRatios.end()));
  return 0;
}
