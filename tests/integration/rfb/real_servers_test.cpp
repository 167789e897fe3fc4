// Rectangles recorded from real VNC servers (x11vnc and Xvnc on a display showing a known
// picture), decoded with the client's decoders, reproduce the screen exactly as xwd
// dumps it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "rfb/encoding/compressed_rectangle.h"
#include "rfb/encoding/inflate_stream.h"
#include "rfb/framebuffer.h"
#include "rfb/pixel_format.h"
#include "support/child_process.h"
#include "support/rfb_recorder.h"
#include "support/video_fixtures.h"
#include "support/x_display.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RgbPicture;

constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr std::int32_t kZRLE = 16;
constexpr std::int32_t kZlib = 6;

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Applies every recorded update in order, as the client session does.
std::unique_ptr<rfb::Framebuffer> replay(const testing_support::RfbRecording& recording,
                                         std::set<std::int32_t>& seen) {
  auto fb = std::make_unique<rfb::Framebuffer>(recording.width, recording.height);
  const auto& format = rfb::PixelFormat::preferred;
  rfb::InflateStream zlib, zrle;
  for (const auto& update : recording.updates) {
    for (const auto& r : update) {
      seen.insert(r.encoding);
      switch (r.encoding) {
        case 0: fb->blitRaw(r.x, r.y, r.width, r.height, r.body, format); break;
        case 1:
          fb->copyRect(r.x, r.y, r.width, r.height, r.body[0] << 8 | r.body[1], r.body[2] << 8 | r.body[3]);
          break;
        case kZlib:
          fb->blitRaw(r.x, r.y, r.width, r.height, rfb::inflateZlibRectangle(zlib, r.body, r.width, r.height, format).bytes(),
                      format);
          break;
        case kZRLE: rfb::decodeZRLERectangle(zrle, r.body, r.x, r.y, r.width, r.height, format, *fb); break;
        default: break;
      }
    }
  }
  return fb;
}

// Pixels that differ between the decoded framebuffer and the screen, outside `mask`.
int differences(const rfb::Framebuffer& fb, const RgbPicture& screen, Box mask = {}) {
  const auto snap = fb.snapshot();
  EXPECT_EQ(snap.width, screen.width);
  EXPECT_EQ(snap.height, screen.height);
  if (snap.width != screen.width || snap.height != screen.height) return -1;
  int count = 0;
  for (int y = 0; y < screen.height; ++y)
    for (int x = 0; x < screen.width; ++x) {
      if (mask.contains(x, y)) continue;
      const std::size_t i = static_cast<std::size_t>(y) * screen.width + x;
      const std::uint8_t* ours = &snap.bgra[i * 4];
      const std::uint8_t* theirs = &screen.rgb[i * 3];
      if (ours[2] != theirs[0] || ours[1] != theirs[1] || ours[0] != theirs[2] || ours[3] != 255) ++count;
    }
  return count;
}

class RealServers : public ::testing::Test {
 protected:
  void SetUp() override { picture_ = testing_support::makeTestPicture(kWidth, kHeight); }

  std::string log(const std::string& name) const { return directory_.path() + "/" + name + ".log"; }

  void recordFromX11vnc(std::int32_t encoding) {
    auto display = testing_support::XDisplay::startXvfb(kWidth, kHeight, log("xvfb"));
    display->show(picture_, directory_.path());
    const int port = testing_support::pickFreePort();
    testing_support::ChildProcess x11vnc({"x11vnc", "-display", display->name(), "-rfbport", std::to_string(port),
                                          "-localhost", "-nopw", "-nocursor", "-shared", "-forever", "-norc"},
                                         log("x11vnc"));
    ASSERT_TRUE(testing_support::waitUntil([&] { return testing_support::isListening(port); }, 20s));
    const auto recording = testing_support::recordRfbSession(port, {encoding}, 2);
    std::set<std::int32_t> seen;
    const auto fb = replay(recording, seen);
    EXPECT_TRUE(seen.count(encoding)) << "the server used the encoding";
    const auto screen = display->capture();
    EXPECT_EQ(differences(*fb, screen), 0);
    EXPECT_EQ(std::ranges::equal(screen.rgb, picture_.rgb), true) << "the screen still shows the picture";
  }

  testing_support::TemporaryDirectory directory_;
  RgbPicture picture_;
};

TEST_F(RealServers, X11vncZRLEReproducesTheScreen) { recordFromX11vnc(kZRLE); }

TEST_F(RealServers, X11vncZlibReproducesTheScreen) { recordFromX11vnc(kZlib); }

TEST_F(RealServers, XvncZRLEReproducesTheScreenButThePointer) {
  const int port = testing_support::pickFreePort();
  auto display = testing_support::XDisplay::startXvnc(kWidth, kHeight, port, log("xvnc"));
  display->show(picture_, directory_.path());
  // Xvnc draws the pointer into what it sends; park it in a corner and leave that out.
  display->movePointer(kWidth - 1, kHeight - 1);
  const Box pointer{kWidth - 40, kHeight - 40, kWidth, kHeight};
  std::this_thread::sleep_for(200ms);
  const auto recording = testing_support::recordRfbSession(port, {kZRLE}, 2);
  std::set<std::int32_t> seen;
  const auto fb = replay(recording, seen);
  EXPECT_TRUE(seen.count(kZRLE));
  EXPECT_EQ(differences(*fb, display->capture(), pointer), 0);
}

}  // namespace
