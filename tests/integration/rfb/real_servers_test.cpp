// Rectangles recorded from real VNC servers (x11vnc and Xvnc on a display showing a known
// picture), decoded with the client's decoders, reproduce the screen exactly as xwd
// dumps it.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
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
#include "support/vnc_server.h"
#include "support/x_screen.h"

namespace {

using namespace std::chrono_literals;
using testing_support::RgbPicture;

// Starts a VNC server, shows a generated picture on its display, records the updates it sends and
// replays them into a framebuffer, which is then compared pixel by pixel with a capture of the
// same display. The picture has to stay on the screen from before the recording until after the
// capture, or the two sides would show different things. The fixture holds the picture and a
// directory; server, recording and framebuffer belong to a single run.
constexpr int kWidth = 1280;
constexpr int kHeight = 720;
constexpr std::int32_t kZRLE = 16;
constexpr std::int32_t kZlib = 6;

// Right and bottom are exclusive. The default box is all zeros and so contains nothing: no x from
// 0 up is also below 0.
struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Applies every recorded update in order, as the client session does.
std::unique_ptr<rfb::Framebuffer> replay(const testing_support::RfbRecording& recording,
                                         std::set<std::int32_t>& seen) {
  auto fb = std::make_unique<rfb::Framebuffer>(recording.width, recording.height);
  const auto& format = rfb::PixelFormat::preferred;
  // Kept outside the loops because RFB runs one deflate stream per encoding through the whole
  // connection: a later rectangle may refer back to data of an earlier one, and a fresh stream
  // could not inflate it.
  rfb::InflateStream zlib, zrle;
  for (const auto& update : recording.updates) {
    for (const auto& r : update) {
      seen.insert(r.encoding);
      switch (r.encoding) {
        case 0: fb->blitRaw(r.x, r.y, r.width, r.height, r.body, format); break;
        case 1:
          // The body is the source corner as two big-endian 16-bit numbers: bytes 1, 4, 0, 16 give
          // x = 256 + 4 = 260 and y = 16. The copy reads what earlier rectangles drew, so their
          // order matters.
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
  // The expectations above don't leave the function; this return keeps the loops from reading past
  // the smaller picture, and -1 can't pass for zero differences.
  if (snap.width != screen.width || snap.height != screen.height) return -1;
  int count = 0;
  for (int y = 0; y < screen.height; ++y)
    for (int x = 0; x < screen.width; ++x) {
      if (mask.contains(x, y)) continue;
      const std::size_t i = static_cast<std::size_t>(y) * screen.width + x;
      const std::uint8_t* ours = &snap.bgra[i * 4];
      const std::uint8_t* theirs = &screen.rgb[i * 3];
      // BGRA against RGB, so indexes 0 and 2 swap. A pixel counts once, however many channels
      // differ.
      if (ours[2] != theirs[0] || ours[1] != theirs[1] || ours[0] != theirs[2] || ours[3] != 255) ++count;
    }
  return count;
}

class RealServers : public ::testing::Test {
 protected:
  void SetUp() override { picture_ = testing_support::makeTestPicture(kWidth, kHeight); }

  testing_support::TemporaryDirectory directory_;
  RgbPicture picture_;
};

TEST_F(RealServers, X11vncZRLEAndZlibReproduceTheScreen) {
  for (const std::int32_t encoding : {kZRLE, kZlib}) {
    testing_support::VncServer server(testing_support::VncServer::Kind::x11vnc, std::nullopt, kWidth, kHeight);
    const testing_support::ShownPicture shown(server.display(), picture_, directory_.path());
    const auto recording = testing_support::recordRfbSession(server.port(), {encoding}, 2);
    std::set<std::int32_t> seen;
    const auto fb = replay(recording, seen);
    // With another encoding in use the pixels could match just as well; this shows that the
    // decoder in question had a part in it.
    EXPECT_TRUE(seen.count(encoding)) << "the server used encoding " << encoding;
    const auto screen = testing_support::captureScreen(server.display());
    EXPECT_EQ(differences(*fb, screen), 0) << "encoding " << encoding;
    // Without this, a blank screen, captured and decoded alike, would pass.
    EXPECT_TRUE(std::ranges::equal(screen.rgb, picture_.rgb)) << "the screen still shows the picture";
  }
}

TEST_F(RealServers, XvncZRLEReproducesTheScreenButThePointer) {
  testing_support::VncServer server(testing_support::VncServer::Kind::xvnc, std::nullopt, kWidth, kHeight);
  const testing_support::ShownPicture shown(server.display(), picture_, directory_.path());
  // Xvnc draws the pointer into what it sends; park it in a corner and leave that out.
  testing_support::movePointer(server.display(), kWidth - 1, kHeight - 1);
  // Covers x 1240 to 1279 and y 680 to 719.
  const Box pointer{kWidth - 40, kHeight - 40, kWidth, kHeight};
  std::this_thread::sleep_for(200ms);
  const auto recording = testing_support::recordRfbSession(server.port(), {kZRLE}, 2);
  std::set<std::int32_t> seen;
  const auto fb = replay(recording, seen);
  EXPECT_TRUE(seen.count(kZRLE));
  EXPECT_EQ(differences(*fb, testing_support::captureScreen(server.display()), pointer), 0);
}

}  // namespace
