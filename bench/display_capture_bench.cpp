// The screen server's headline figures on an Xvfb display at 1920x1080 with full-screen
// motion at 60 pictures a second (a desktop-like picture sliding across the screen):
//   stages  per picture, p50 and p95 of the wait from the damage event to the grab, grab,
//           NV12 conversion, x264 encode and the whole path from the damage event to the
//           encoded bytes; pictures a second and
//           processor time per picture, with the capture layer's own pieces on a capture
//           thread and the encoder on its own, as the server runs them
//   server  the screen-server tool serving the display to the system's own client at 60 fps
//           requested: pictures a second the client received, the server's processor time
//           per picture, then its processor time over a still screen (after the refinements)
//   ffmpeg  beside it in the same run, what a user would run instead: ffmpeg -f x11grab into
//           libx264 with the server's settings (ultrafast with CABAC and the 8x8 transform,
//           zerolatency, no B-frames, 6 Mbit/s, a half-second rate buffer, slice threads),
//           its pictures a second and processor time per picture
//   memory  an hour's worth of pictures at 60 fps (216,000 by default) through the capture
//           layer and x264 on a small display repainted as fast as it goes: resident memory
//           at the start, halfway and at the end
//
// The server and ffmpeg run in rounds, each going first in every other round, and the
// medians of their rounds end the run.
//
//   display_capture_bench [--seconds S] [--parts stages,server,ffmpeg,memory] [--pictures N]
//                         [--rounds N]
// Run it under taskset to pick the cores, inside a network namespace of its own (the server
// part listens on loopback).

#include <sys/resource.h>
#include <unistd.h>
#include <xcb/damage.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_support.h"
#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "platform/usable_cores.h"
#include "platform/video/compression.h"
#include "platform/x11/display_bounds.h"
#include "platform/x11/frame_pacer.h"
#include "platform/x11/nv12_converter.h"
#include "platform/x11/screen_capture.h"
#include "platform/x11/screen_grabber.h"
#include "platform/x11/xcb_connection.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb/video_frame_slot.h"
#include "server/capture/display_capturer.h"
#include "server/capture/x11_capture_layer.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The presentation time of the nth picture of a 60-a-second stream.
std::int64_t presentationTime(std::int64_t number) {
  return number * (platform::video::CompressionSession::kClockRate / 60);
}
using testing_support::ChildProcess;

double milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

double processSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// utime + stime of another process, in seconds.
double processSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state ... cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

// Full-screen motion at 60 pictures a second that costs the X server one copy a picture:
// a picture twice the screen's width (gradients, blocks, text-like runs, noise) slides
// across a full-screen window. Stops with the value.
class FullScreenMotion {
 public:
  // Unpaced, it moves as fast as the X server takes it.
  explicit FullScreenMotion(const std::string& display, bool paced = true)
      : paced_(paced), thread_([this, display] { run(display); }) {
    std::this_thread::sleep_for(1s);
  }
  ~FullScreenMotion() {
    running_ = false;
    thread_.join();
  }

 private:
  void run(const std::string& display) {
    auto connection = platform::x11::XcbConnection::open(display);
    xcb_connection_t* c = connection->get();
    const xcb_screen_t* screen = connection->screen();
    const int width = screen->width_in_pixels, height = screen->height_in_pixels;
    const xcb_window_t window = xcb_generate_id(c);
    const std::uint32_t values[] = {screen->black_pixel, 1};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, connection->root(), 0, 0, static_cast<std::uint16_t>(width),
                      static_cast<std::uint16_t>(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c, window);
    const xcb_pixmap_t pixmap = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, pixmap, connection->root(), static_cast<std::uint16_t>(2 * width),
                      static_cast<std::uint16_t>(height));
    const xcb_gcontext_t gc = xcb_generate_id(c);
    // No NoExpose event a copy: nobody reads them, and they would pile up in this process.
    const std::uint32_t noExposures = 0;
    xcb_create_gc(c, gc, pixmap, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    const auto picture = testing_support::makeTestPicture(2 * width, height, 7);
    constexpr int kStrip = 16;
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(2 * width) * kStrip * 4);
    for (int y = 0; y < height; y += kStrip) {
      const int rows = std::min(kStrip, height - y);
      for (int row = 0; row < rows; ++row)
        for (int x = 0; x < 2 * width; ++x) {
          const std::uint8_t* rgb = &picture.rgb[(static_cast<std::size_t>(y + row) * 2 * width + x) * 3];
          std::uint8_t* bgrx = &strip[(static_cast<std::size_t>(row) * 2 * width + x) * 4];
          bgrx[0] = rgb[2];
          bgrx[1] = rgb[1];
          bgrx[2] = rgb[0];
          bgrx[3] = 0;
        }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, static_cast<std::uint16_t>(2 * width),
                    static_cast<std::uint16_t>(rows), 0, static_cast<std::int16_t>(y), 0, screen->root_depth,
                    static_cast<std::uint32_t>(rows) * 2 * width * 4, strip.data());
    }
    auto next = Clock::now();
    if (connection->broken()) std::fprintf(stderr, "motion: the display refused the picture\n");
    for (int step = 0; running_; ++step) {
      xcb_copy_area(c, pixmap, window, gc, static_cast<std::int16_t>((step * 13) % width), 0, 0, 0,
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height));
      platform::x11::XcbReply<xcb_get_input_focus_reply_t> sync(
          xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      next += 16'666'667ns;
      if (paced_) std::this_thread::sleep_until(next);
    }
  }

  const bool paced_;
  std::atomic<bool> running_{true};
  std::thread thread_;
};

// The path as the server runs it: a capture thread waits for damage and the pacer,
// grabs and converts into one of a few pictures, and hands the newest to an encoder thread,
// so that grab and conversion of one picture overlap the encode of the one before.
void stages(const std::string& display, double seconds) {
  auto connection = platform::x11::XcbConnection::open(display);
  xcb_connection_t* c = connection->get();
  platform::x11::takeReply(c, xcb_damage_query_version_reply, xcb_damage_query_version(c, 1, 1));
  const xcb_damage_damage_t damage = xcb_generate_id(c);
  xcb_damage_create(c, damage, connection->root(), XCB_DAMAGE_REPORT_LEVEL_BOUNDING_BOX);
  xcb_flush(c);
  const int damageEvent = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
  const platform::x11::PixelRect bounds = platform::x11::readDisplayBounds(*connection);
  platform::x11::ScreenGrabber grabber(*connection, bounds);
  platform::x11::Nv12Converter converter(bounds.width, bounds.height, bounds.width, bounds.height);
  std::unique_ptr<platform::video::CompressionSession> session;
  platform::video::CompressionSettings settings;
  settings.width = bounds.width;
  settings.height = bounds.height;
  settings.bitrate = 6'000'000;
  if (platform::video::CompressionSession::create(settings, session) != 0) throw std::runtime_error("no x264");

  struct Captured {
    std::shared_ptr<platform::video::Nv12Picture> picture;
    Clock::time_point damagedAt;
  };
  std::mutex mutex;
  std::condition_variable handed;
  std::optional<Captured> waiting;
  bool finished = false;
  std::vector<double> pacing, grab, convert, encode, whole;
  std::size_t overtaken = 0;

  std::thread encoder([&] {
    std::int64_t number = 0;
    for (;;) {
      Captured next;
      {
        std::unique_lock lock(mutex);
        handed.wait(lock, [&] { return waiting || finished; });
        if (!waiting) return;
        next = std::move(*waiting);
        waiting.reset();
      }
      const auto t0 = Clock::now();
      platform::video::CompressedSample sample;
      if (session->encode(next.picture, presentationTime(number), number == 0, sample) != 0) throw std::runtime_error("encode failed");
      ++number;
      const auto t1 = Clock::now();
      std::lock_guard lock(mutex);
      encode.push_back(milliseconds(t1 - t0));
      whole.push_back(milliseconds(t1 - next.damagedAt));
    }
  });

  // Five pictures, as the capture's pool has: one being encoded, one waiting, the rest free.
  std::vector<std::shared_ptr<platform::video::Nv12Picture>> pictures;
  for (int i = 0; i < 5; ++i) pictures.push_back(std::make_shared<platform::video::Nv12Picture>(bounds.width, bounds.height));
  const double cpuStart = processSeconds();
  const auto start = Clock::now();
  platform::x11::FramePacer pacer(16'666'667ns, start);
  bool damagePending = false;
  Clock::time_point pendingSince;
  while (Clock::now() - start < std::chrono::duration<double>(seconds)) {
    // The first damage after the last grab starts the path.
    std::optional<Clock::time_point> damagedAt;
    if (damagePending) damagedAt = pendingSince;
    damagePending = false;
    while (!damagedAt) {
      platform::x11::XcbReply<xcb_generic_event_t> event(xcb_wait_for_event(c));
      if (!event) throw std::runtime_error("the display went away");
      if ((event->response_type & 0x7f) == damageEvent) damagedAt = Clock::now();
    }
    std::this_thread::sleep_until(pacer.next());
    std::shared_ptr<platform::video::Nv12Picture> picture;
    for (const auto& candidate : pictures)
      if (candidate.use_count() == 1) picture = candidate;
    if (!picture) continue;
    pacer.taken(Clock::now());
    xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
    const auto t0 = Clock::now();
    const auto image = grabber.grab();
    const auto t1 = Clock::now();
    converter.convert(image.pixels, image.bytesPerRow, *picture);
    const auto t2 = Clock::now();
    {
      std::lock_guard lock(mutex);
      pacing.push_back(milliseconds(t0 - *damagedAt));
      grab.push_back(milliseconds(t1 - t0));
      convert.push_back(milliseconds(t2 - t1));
      if (waiting) ++overtaken;
      waiting = Captured{std::move(picture), *damagedAt};
    }
    handed.notify_one();
    // Damage that came during the work belongs to the next picture.
    while (xcb_generic_event_t* raw = xcb_poll_for_event(c)) {
      platform::x11::XcbReply<xcb_generic_event_t> event(raw);
      if ((event->response_type & 0x7f) == damageEvent && !damagePending) {
        damagePending = true;
        pendingSince = Clock::now();
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  handed.notify_one();
  encoder.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = processSeconds() - cpuStart;
  std::printf("stages  %zu pictures encoded in %.1f s: %.1f pictures/s, %.2f ms processor time per picture, %zu overtaken\n",
              whole.size(), elapsed, static_cast<double>(whole.size()) / elapsed,
              1000 * cpu / static_cast<double>(whole.size()), overtaken);
  auto line = [](const char* name, const std::vector<double>& values) {
    std::printf("        %-16s p50 %6.2f ms  p95 %6.2f ms\n", name, percentile(values, 0.5), percentile(values, 0.95));
  };
  line("damage to grab", pacing);
  line("grab", grab);
  line("conversion", convert);
  line("encode", encode);
  line("damage to bytes", whole);
}

// What the server and ffmpeg each did in one round with motion.
struct Served {
  double picturesPerSecond = 0;
  double processorMsPerPicture = 0;
};

Served served(const std::string& display, double seconds, const std::string& screenServer) {
  auto motion = std::make_unique<FullScreenMotion>(display);
  testing_support::TempDir directory;
  const std::string log = directory.file("server.log");
  ChildProcess server({screenServer, "--listen", "127.0.0.1:0", "--source", "display", "--display", display}, log);
  std::uint16_t port = 0;
  for (int i = 0; i < 200 && port == 0; ++i) {
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::smatch match;
    if (std::regex_search(text, match, std::regex("listening [0-9.]+:([0-9]+)"))) port = std::stoi(match[1]);
    else std::this_thread::sleep_for(50ms);
  }
  if (port == 0) throw std::runtime_error("the screen server did not listen");
  platform::IoPool pool(2);
  auto connecting = rfb::TCPByteStream::connect(pool.makeStrand(), "127.0.0.1", port);
  auto stream = boost::asio::co_spawn(pool.context(), std::move(connecting), boost::asio::use_future).get();
  auto slot = std::make_shared<rfb::VideoFrameSlot>();
  auto session = std::make_shared<rfb::RFBSession>(stream, std::make_shared<rfb::Framebuffer>(0, 0),
                                                   rfb::RFBPictureQuality::standard, slot, false,
                                                   rfb::VideoStreamOptions{}, pool.context());
  session->start(rfb::RFBCredentials({}, {}, true, std::nullopt));
  auto count = [&](std::chrono::duration<double> length) {
    std::size_t updates = 0;
    const auto end = Clock::now() + length;
    while (Clock::now() < end) {
      auto event = session->events().waitNext(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()) + 1ms);
      if (!event) continue;
      if (event->is<rfb::RFBEvent::Failed>()) throw std::runtime_error(rfb::describe(*event));
      if (event->is<rfb::RFBEvent::Updated>()) ++updates;
    }
    return updates;
  };
  count(2s);  // past the start
  double cpu = processSeconds(server.pid());
  const std::size_t moving = count(std::chrono::duration<double>(seconds));
  const double movingCpu = processSeconds(server.pid()) - cpu;
  std::printf("server  %zu pictures in %.1f s: %.1f pictures/s, %.2f ms server processor time per picture\n", moving,
              seconds, static_cast<double>(moving) / seconds, 1000 * movingCpu / static_cast<double>(moving));
  motion.reset();
  count(3s);  // the last pictures and the refinements
  cpu = processSeconds(server.pid());
  const std::size_t still = count(std::chrono::duration<double>(seconds));
  const double stillCpu = processSeconds(server.pid()) - cpu;
  std::printf("server  still screen: %zu pictures in %.1f s, %.2f %% of a core\n", still, seconds,
              100 * stillCpu / seconds);
  session->stop();
  server.stop();
  return {static_cast<double>(moving) / seconds, 1000 * movingCpu / static_cast<double>(moving)};
}

Served ffmpegPeer(const std::string& display, double seconds) {
  const FullScreenMotion motion(display);
  testing_support::TempDir directory;
  const std::string log = directory.file("ffmpeg.log");
  ChildProcess ffmpeg({"ffmpeg", "-nostdin", "-loglevel", "info", "-f", "x11grab", "-draw_mouse", "0", "-framerate",
                       "60", "-video_size", "1920x1080", "-i", display, "-t", std::to_string(seconds), "-c:v",
                       "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-b:v", "6M", "-maxrate", "6M",
                       "-bufsize", "3M", "-g", "36000", "-bf", "0", "-x264-params", "scenecut=0:cabac=1:8x8dct=1:deblock=1", "-threads",
                       std::to_string(std::clamp<std::size_t>(platform::usableCores(), 1, 4)),
                       "-f", "null", "-"},
                      log);
  double cpu = 0;
  while (ffmpeg.running()) {
    cpu = std::max(cpu, processSeconds(ffmpeg.pid()));
    std::this_thread::sleep_for(20ms);
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  long frames = 0;
  const std::regex frame("frame= *([0-9]+)");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), frame); it != std::sregex_iterator(); ++it)
    frames = std::stol((*it)[1]);
  const Served figures{static_cast<double>(frames) / seconds, frames ? 1000 * cpu / static_cast<double>(frames) : 0};
  std::printf("ffmpeg  %ld pictures in %.1f s: %.1f pictures/s, %.2f ms processor time per picture (x11grab + libx264)\n",
              frames, seconds, figures.picturesPerSecond, figures.processorMsPerPicture);
  return figures;
}


void memory(std::int64_t pictures) {
  testing_support::XvfbDisplay display("320x240x24");
  auto motion = std::make_unique<FullScreenMotion>(display.name(), false);
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t seen = 0;
  std::vector<long> resident;
  std::unique_ptr<platform::video::CompressionSession> session;
  platform::video::CompressionSettings settings;
  settings.width = 320;
  settings.height = 240;
  settings.bitrate = 1'000'000;
  if (platform::video::CompressionSession::create(settings, session) != 0) throw std::runtime_error("no x264");
  // The capture layer itself, as DisplayCapturer runs it, at a far shorter interval than
  // a client can ask for.
  platform::x11::CaptureCallbacks callbacks;
  callbacks.settingsFor = [](const platform::x11::PixelRect& bounds) {
    return platform::x11::CaptureSettings{bounds.width, bounds.height, 200us, 5};
  };
  callbacks.onPicture = [&](platform::video::Picture picture) {
    platform::video::CompressedSample sample;
    std::lock_guard lock(mutex);
    session->encode(picture, presentationTime(seen), false, sample);
    ++seen;
    if (seen == 1 || seen == pictures / 2 || seen == pictures) resident.push_back(residentKiB());
    changed.notify_all();
  };
  auto capture = platform::x11::ScreenCapture::start(display.name(), std::move(callbacks));
  const auto start = Clock::now();
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return seen >= pictures; });
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  capture->stop();
  motion.reset();
  std::printf("memory  %lld pictures in %.0f s: resident %ld KiB at the first, %ld KiB halfway, %ld KiB at the end\n",
              static_cast<long long>(pictures), elapsed, resident.at(0), resident.at(1), resident.at(2));
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The screen server's capture path on an Xvfb display with full-screen motion, beside ffmpeg's x11grab.",
               "display_capture_bench"};
  double seconds = 10;
  std::vector<std::string> parts{"stages", "server", "ffmpeg", "memory"};
  std::int64_t pictures = 216'000;
  int rounds = 2;
  app.add_option("--seconds", seconds, "how long each part with motion runs")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  app.add_option("--parts", parts, "the parts to run, in any order")
      ->delimiter(',')
      ->check(CLI::IsMember({"stages", "server", "ffmpeg", "memory"}))
      ->capture_default_str();
  app.add_option("--pictures", pictures, "pictures through the memory part")
      ->check(CLI::Range(std::int64_t{1}, std::int64_t{100'000'000}))
      ->capture_default_str();
  app.add_option("--rounds", rounds, "rounds of the server and ffmpeg, each going first in every other one")
      ->check(CLI::Range(1, 100))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;

  // Stopped by `timeout` or Ctrl-C, it stops its X server and the programs on it first.
  bench::startRun();
  auto wants = [&](const std::string& part) { return std::find(parts.begin(), parts.end(), part) != parts.end(); };
  try {
    platform::video::keepLibavQuiet();
    std::printf("cores: %zu usable\n", platform::usableCores());
    if (wants("stages") || wants("server") || wants("ffmpeg")) {
      testing_support::XvfbDisplay display("1920x1080x24");
      if (wants("stages")) {
        const FullScreenMotion motion(display.name());
        stages(display.name(), seconds);
      }
      std::vector<double> serverRates, serverCosts, ffmpegRates, ffmpegCosts;
      for (int round = 0; round < rounds && (wants("server") || wants("ffmpeg")); ++round) {
        bench::inTurn(
            static_cast<std::size_t>(round),
            [&] {
              if (!wants("server")) return;
              const auto figures = served(display.name(), seconds, ZEZ_SCREEN_SERVER);
              serverRates.push_back(figures.picturesPerSecond);
              serverCosts.push_back(figures.processorMsPerPicture);
            },
            [&] {
              if (!wants("ffmpeg")) return;
              const auto figures = ffmpegPeer(display.name(), seconds);
              ffmpegRates.push_back(figures.picturesPerSecond);
              ffmpegCosts.push_back(figures.processorMsPerPicture);
            });
      }
      if (rounds > 1 && !serverRates.empty() && !ffmpegRates.empty()) {
        const double serverCost = bench::median(serverCosts), ffmpegCost = bench::median(ffmpegCosts);
        std::printf("medians of %d rounds: server %.1f pictures/s, %.2f ms a picture; ffmpeg %.1f pictures/s, "
                    "%.2f ms a picture; processor time ratio %.2f\n",
                    rounds, bench::median(serverRates), serverCost, bench::median(ffmpegRates), ffmpegCost,
                    ffmpegCost > 0 ? serverCost / ffmpegCost : 0);
      }
    }
    if (wants("memory")) memory(pictures);
  } catch (const std::exception& error) {
    // Caught, so that the displays and programs started are stopped on the way out.
    std::fprintf(stderr, "display_capture_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
