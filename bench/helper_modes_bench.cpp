// The helper's two modes side by side on one 1920x1080 Xvfb display with the same moving
// content (a quarter of the screen in motion at 60 pictures a second, like a video in a
// window): the real helper against the signaling server on loopback, a controller of this
// process that connects through the tunnel in high performance mode (the screen server's
// H.264, 60 pictures a second asked for) and in standard mode (the bridge to x11vnc on the
// same display), both decoded by the system's own RFB client. For each mode: the time from
// the offer to the first picture, then for --seconds the pictures a second that reach the
// controller, the bytes per picture, and each picture's latency from the moment it was
// drawn on the display to its decoding at the controller (p50, p95). The drawing stamps
// its time into each picture as a strip of black and white blocks.
//
//   helper_modes_bench [--seconds S] [--dials N]   (as root: it runs in a network namespace
//                                                   of its own)

#include <xcb/xcb.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "bench/bench_support.h"
#include "bench/private_network.h"
#include "command_line/command_line.h"
#include "platform/io_pool.h"
#include "platform/x11/xcb_connection.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/video_frame_slot.h"
#include "road/home_files.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/tunnel_service.h"
#include "tunnel/tunnel_connection.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
// The time stamp: 24 bits of the monotonic clock's milliseconds, one block each, large
// enough for the video encoder to keep black black and white white.
constexpr int kBits = 24;
constexpr int kBlock = 32;
constexpr int kStampY = 8;

std::uint32_t stampNow() {
  return static_cast<std::uint32_t>(
             std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count()) &
         0xFFFFFF;
}

// Milliseconds from a stamp to now, on the 24-bit clock.
double ageOf(std::uint32_t stamp) { return static_cast<double>((stampNow() - stamp) & 0xFFFFFF); }

template <typename T>
T run(boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(platform::IoPool::shared().context(), std::move(work), boost::asio::use_future).get();
}

// A desktop-like still picture with a window in which a picture twice its width slides, and
// the stamp strip, redrawn 60 times a second. Stops with the value.
class MovingContent {
 public:
  explicit MovingContent(const std::string& display) : thread_([this, display] { run(display); }) {
    std::this_thread::sleep_for(2s);
  }
  ~MovingContent() {
    running_ = false;
    thread_.join();
  }

 private:
  static void put(xcb_connection_t* c, xcb_drawable_t target, xcb_gcontext_t gc, int depth,
                  const testing_support::RgbPicture& picture) {
    constexpr int kStrip = 16;
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(picture.width) * kStrip * 4);
    for (int y = 0; y < picture.height; y += kStrip) {
      const int count = std::min(kStrip, picture.height - y);
      for (int row = 0; row < count; ++row)
        for (int x = 0; x < picture.width; ++x) {
          const std::uint8_t* rgb = &picture.rgb[(static_cast<std::size_t>(y + row) * picture.width + x) * 3];
          std::uint8_t* bgrx = &rows[(static_cast<std::size_t>(row) * picture.width + x) * 4];
          bgrx[0] = rgb[2];
          bgrx[1] = rgb[1];
          bgrx[2] = rgb[0];
          bgrx[3] = 0;
        }
      xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, target, gc, static_cast<std::uint16_t>(picture.width),
                    static_cast<std::uint16_t>(count), 0, static_cast<std::int16_t>(y), 0, static_cast<std::uint8_t>(depth),
                    static_cast<std::uint32_t>(count) * picture.width * 4, rows.data());
    }
  }

  void run(const std::string& display) {
    auto connection = platform::x11::XcbConnection::open(display);
    xcb_connection_t* c = connection->get();
    const xcb_screen_t* screen = connection->screen();
    const std::uint32_t values[] = {screen->black_pixel, 1};
    const auto window = [&](int x, int y, int width, int height) {
      const xcb_window_t id = xcb_generate_id(c);
      xcb_create_window(c, XCB_COPY_FROM_PARENT, id, connection->root(), static_cast<std::int16_t>(x),
                        static_cast<std::int16_t>(y), static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height),
                        0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                        values);
      xcb_map_window(c, id);
      return id;
    };
    const xcb_window_t desktop = window(0, 0, kWidth, kHeight);
    constexpr int kMovingWidth = 960, kMovingHeight = 540, kMovingX = 480, kMovingY = 300;
    const xcb_window_t moving = window(kMovingX, kMovingY, kMovingWidth, kMovingHeight);
    const xcb_window_t stamp = window(0, kStampY, kBits * kBlock, kBlock);
    const std::uint32_t noExposures = 0;
    const xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, desktop, XCB_GC_GRAPHICS_EXPOSURES, &noExposures);
    put(c, desktop, gc, screen->root_depth, testing_support::makeTestPicture(kWidth, kHeight, 3));
    const xcb_pixmap_t strip = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, strip, connection->root(), 2 * kMovingWidth, kMovingHeight);
    put(c, strip, gc, screen->root_depth, testing_support::makeTestPicture(2 * kMovingWidth, kMovingHeight, 9));
    const xcb_gcontext_t white = xcb_generate_id(c);
    const std::uint32_t whiteValues[] = {screen->white_pixel, 0};
    xcb_create_gc(c, white, stamp, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, whiteValues);
    const xcb_gcontext_t black = xcb_generate_id(c);
    const std::uint32_t blackValues[] = {screen->black_pixel, 0};
    xcb_create_gc(c, black, stamp, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, blackValues);

    auto next = Clock::now();
    for (int step = 0; running_; ++step) {
      xcb_copy_area(c, strip, moving, gc, static_cast<std::int16_t>((step * 7) % kMovingWidth), 0, 0, 0, kMovingWidth,
                    kMovingHeight);
      const std::uint32_t now = stampNow();
      for (int bit = 0; bit < kBits; ++bit) {
        const xcb_rectangle_t block{static_cast<std::int16_t>(bit * kBlock), 0, kBlock, kBlock};
        xcb_poly_fill_rectangle(c, stamp, (now >> (kBits - 1 - bit)) & 1 ? white : black, 1, &block);
      }
      platform::x11::XcbReply<xcb_get_input_focus_reply_t> sync(
          xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      next += 16'666'667ns;
      std::this_thread::sleep_until(next);
    }
  }

  std::atomic<bool> running_{true};
  std::thread thread_;
};

// Reads the stamp from a picture's pixels (B, G, R, A rows); none when a block is neither
// clearly black nor clearly white.
template <typename Pixel>
std::optional<std::uint32_t> readStamp(Pixel&& green) {
  std::uint32_t value = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    const int level = green(bit * kBlock + kBlock / 2, kStampY + kBlock / 2);
    if (level > 64 && level < 192) return std::nullopt;
    value = (value << 1) | (level >= 192 ? 1u : 0u);
  }
  return value;
}

struct Figures {
  std::vector<double> connected;     // milliseconds from the offer to the tunnel connection
  std::vector<double> firstPicture;  // milliseconds from the offer, one per dial
  std::vector<double> latency;       // milliseconds, one per picture
  double picturesPerSecond = 0;
  double bytesPerPicture = 0;
};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[static_cast<std::size_t>(share * static_cast<double>(values.size() - 1))];
}

struct Setting {
  tunnel::PairedDevice mac;
  platform::Url url;
  tunnel::DeviceIdentity identity;
};

// One connection in one mode: until the first picture, then `seconds` of pictures when
// asked. Adds to `figures`.
void measure(const Setting& setting, bool highPerformance, double seconds, Figures& figures) {
  const auto offered = Clock::now();
  tunnel::TunnelDialer::ConnectRequest request{
      .to = setting.mac,
      .signalingURL = setting.url,
      .identity = setting.identity,
      .service = std::string(highPerformance ? tunnel::TunnelService::capture : tunnel::TunnelService::screenSharing),
      .approvalTimeout = 30,
      .timeout = 10,
      .onWaiting = [] {},
      .onAccepted = [] {},
      .log = [](const std::string&) {}};
  auto connection = run(tunnel::TunnelDialer::connect(std::move(request)));
  figures.connected.push_back(std::chrono::duration<double, std::milli>(Clock::now() - offered).count());
  auto slot = highPerformance ? std::make_shared<rfb::VideoFrameSlot>() : nullptr;
  std::optional<rfb::VideoStreamOptions> options;
  if (highPerformance) {
    options = rfb::VideoStreamOptions{};
    options->frameRate = rfb::VideoStreamOptions::FrameRate::fps60;
  }
  auto session = std::make_shared<rfb::RFBSession>(connection, std::make_shared<rfb::Framebuffer>(0, 0),
                                                   rfb::RFBPictureQuality::standard, slot, false, options);
  session->start(rfb::RFBCredentials({}, {}, true, std::nullopt));

  const auto stampOfPicture = [&]() -> std::optional<std::uint32_t> {
    if (slot) {
      const auto latest = slot->latest();
      if (!latest || latest->frame->width() < kBits * kBlock) return std::nullopt;
      const auto& frame = *latest->frame;
      return readStamp([&](int x, int y) { return static_cast<int>(frame.row(y)[4 * x + 1]); });
    }
    const auto& framebuffer = session->framebuffer();
    if (framebuffer->width() < kBits * kBlock) return std::nullopt;
    return readStamp([&](int x, int y) { return static_cast<int>(framebuffer->bgra(x, y)[1]); });
  };

  std::optional<Clock::time_point> first;
  std::optional<Clock::time_point> counting;
  std::optional<std::uint32_t> last;
  std::uint64_t bytesAtStart = 0;
  int pictures = 0;
  const auto limit = Clock::now() + 60s;
  while (Clock::now() < limit && !(counting && Clock::now() >= *counting + std::chrono::duration<double>(seconds))) {
    const auto event = session->events().waitNext(100ms);
    if (!event) {
      if (session->events().ended()) break;
      continue;
    }
    if (const auto* failed = event->as<rfb::RFBEvent::Failed>()) {
      std::fprintf(stderr, "session failed: %s\n", failed->error.description().c_str());
      break;
    }
    if (!event->as<rfb::RFBEvent::Updated>()) continue;
    const auto now = Clock::now();
    // The first picture as the user sees it, whether or not its stamp is legible yet.
    if (!first && (!slot || slot->latest())) {
      first = now;
      figures.firstPicture.push_back(std::chrono::duration<double, std::milli>(now - offered).count());
      if (seconds <= 0) break;
      continue;
    }
    const auto stamp = stampOfPicture();
    if (!stamp || stamp == last) continue;
    last = stamp;
    // The stream settles first: the opening keyframe and the first full update.
    if (now < *first + 2s) continue;
    if (!counting) {
      counting = now;
      bytesAtStart = session->traffic().bytesReceived;
      continue;
    }
    ++pictures;
    figures.latency.push_back(ageOf(*stamp));
  }
  if (counting && pictures > 0) {
    const double counted = std::chrono::duration<double>(Clock::now() - *counting).count();
    figures.picturesPerSecond = pictures / counted;
    figures.bytesPerPicture = static_cast<double>(session->traffic().bytesReceived - bytesAtStart) / pictures;
  }
  session->stop();
  while (!session->events().ended()) session->events().waitNext(100ms);
  session.reset();
  connection->cancel();
}

std::string waitForLine(const std::string& path, const std::string& key, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
      if (line.rfind(key, 0) == 0) return line.substr(key.size());
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("no " + key + " in " + path);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"The helper's two modes side by side through the tunnel on a 1920x1080 Xvfb with a window in motion "
               "(as root: it runs in a network namespace of its own).",
               "helper_modes_bench"};
  double seconds = 10;
  int dials = 5;
  app.add_option("--seconds", seconds, "how long each mode streams")->check(CLI::Range(0.1, 3600.0))->capture_default_str();
  app.add_option("--dials", dials, "connections of each mode timed to their first picture")
      ->check(CLI::Range(1, 1000))
      ->capture_default_str();
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  bench::startRun();
  if (!bench::enterPrivateNetwork()) return 1;
  try {
    testing_support::TempDir work;
    testing_support::XvfbDisplay display("1920x1080x24");
    MovingContent content(display.name());
    testing_support::ChildProcess server({ZEZ_SIGNALING_SERVER, "--info-file", work.file("server.info")},
                                         work.file("server.log"));
    const std::string url = waitForLine(work.file("server.info"), "url=", 20s);
    testing_support::ChildProcess vnc({"x11vnc", "-display", display.name(), "-localhost", "-rfbport", "5900", "-nopw",
                                       "-forever", "-shared", "-nocursor", "-norc"},
                                      work.file("x11vnc.log"));
    waitForLine(work.file("x11vnc.log"), "PORT=", 30s);
    const fs::path home = work.path() / "helper";
    testing_support::ChildProcess helper(
        {"env", "DISPLAY=" + display.name(), "ZEZUDAZUDO_HELPER_HOME=" + home.string(), "ZEZUDAZUDO_SIGNALING_URL=" + url,
         "ZEZUDAZUDO_AUTO_ANSWER=accept", "ZEZUDAZUDO_WRITE_INVITATION=", "ZEZUDAZUDO_TARGET_PORT=5900",
         "XDG_CONFIG_HOME=" + work.file("config"), "QT_QPA_PLATFORM=offscreen", ZEZ_HELPER},
        work.file("helper.log"));
    const auto deadline = Clock::now() + 30s;
    while (!fs::exists(home / "invitation.txt") && Clock::now() < deadline) std::this_thread::sleep_for(100ms);
    const auto invitation = tunnel::PairingInvitation::fromText(road::readFile(home / "invitation.txt"));
    if (!invitation) throw std::runtime_error("the helper wrote no invitation");
    Setting setting{{}, *platform::Url::parse(url), road::loadOrCreateIdentity(work.path() / "identity")};
    setting.mac = run(tunnel::TunnelDialer::pair(*invitation, setting.identity, "Bench", 10));

    Figures fast, standard;
    // Alternating, each mode first every other time, so that the machine's load falls on
    // both alike; the long runs keep the turn.
    for (int dial = 0; dial <= dials; ++dial) {
      const double length = dial < dials ? 0 : seconds;
      bench::inTurn(
          static_cast<std::size_t>(dial), [&] { measure(setting, true, length, fast); },
          [&] { measure(setting, false, length, standard); });
    }

    std::printf("helper modes at %dx%d, a %dx%d window in motion at 60 pictures a second, %g s each\n", kWidth, kHeight,
                960, 540, seconds);
    std::printf("%-34s %16s %16s %8s\n", "", "high performance", "standard", "ratio");
    const auto row = [](const char* name, double a, double b, bool lowerIsBetter) {
      const double ratio = lowerIsBetter ? (a > 0 ? b / a : 0) : (b > 0 ? a / b : 0);
      std::printf("%-34s %16.1f %16.1f %7.2fx\n", name, a, b, ratio);
    };
    row("offer to connection p50 (ms)", percentile(fast.connected, 0.5), percentile(standard.connected, 0.5), true);
    row("offer to first picture p50 (ms)", percentile(fast.firstPicture, 0.5), percentile(standard.firstPicture, 0.5), true);
    row("pictures a second", fast.picturesPerSecond, standard.picturesPerSecond, false);
    row("bytes a picture", fast.bytesPerPicture, standard.bytesPerPicture, true);
    row("latency p50 (ms)", percentile(fast.latency, 0.5), percentile(standard.latency, 0.5), true);
    row("latency p95 (ms)", percentile(fast.latency, 0.95), percentile(standard.latency, 0.95), true);
    std::printf("(ratio: how many times high performance mode is ahead; pictures counted %zu and %zu)\n",
                fast.latency.size(), standard.latency.size());
  } catch (const std::exception& error) {
    std::fprintf(stderr, "helper_modes_bench: %s\n", error.what());
    return 1;
  }
  return 0;
}
