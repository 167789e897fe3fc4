// Standard mode end to end on one machine: the system's own RFB client session reads
// x11vnc's screen through a real tunnel connection pair and the bridge, and gets the
// picture that a direct TCP connection to the same server gets.

#include <gtest/gtest.h>

#include <atomic>

#include "helper/bridge.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"
#include "unit/tunnel/endpoint_fixture.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing_support::RgbPicture;
using testing_support::VncServer;

// Checks that an RFB session gets the same picture of an x11vnc screen through the tunnel and the
// bridge as over plain TCP, with a capture of the X display as the reference. pictureThrough()
// runs a session on the stream it is given until the framebuffer matches the capture, and rgbOf()
// brings snapshots into the capture's form. The test also checks that the bridge calls its end
// callback exactly once.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// Reverses the colour order and drops the fourth byte: 640 by 480 goes from 1,228,800 bytes to
// 921,600.
RgbPicture rgbOf(const rfb::Framebuffer::Snapshot& snapshot) {
  RgbPicture picture{static_cast<int>(snapshot.width), static_cast<int>(snapshot.height), {}};
  picture.rgb.reserve(snapshot.bgra.size() / 4 * 3);
  for (std::size_t i = 0; i + 3 < snapshot.bgra.size(); i += 4) {
    picture.rgb.insert(picture.rgb.end(), {snapshot.bgra[i + 2], snapshot.bgra[i + 1], snapshot.bgra[i]});
  }
  return picture;
}

// The sizes count too, since equal bytes could belong to another width and height.
bool same(const RgbPicture& a, const RgbPicture& b) {
  return a.width == b.width && a.height == b.height && a.rgb == b.rgb;
}

// The session's picture once it shows `expected`, or the last one after 20 s.
RgbPicture pictureThrough(std::shared_ptr<rfb::ByteStream> stream, const RgbPicture& expected,
                          platform::IoContext& context) {
  auto framebuffer = std::make_shared<rfb::Framebuffer>(0, 0);
  auto session = std::make_shared<rfb::RFBSession>(stream, framebuffer, rfb::RFBPictureQuality::standard, nullptr,
                                                   false, std::nullopt, context);
  session->start(rfb::RFBCredentials("", "", true, std::nullopt));
  RgbPicture last;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The short wait lets the deadline be checked when no events come. An empty result can mean a
    // timeout or the end, so ended() decides.
    const auto event = session->events().waitNext(200ms);
    if (!event) {
      if (session->events().ended()) break;
      continue;
    }
    if (const auto* failed = event->as<rfb::RFBEvent::Failed>()) {
      ADD_FAILURE() << failed->error.description();
      break;
    }
    if (!event->as<rfb::RFBEvent::Updated>()) continue;
    last = rgbOf(framebuffer->snapshot());
    // An update may cover only part of the screen, so each one is compared until the whole picture
    // fits.
    if (same(last, expected)) break;
  }
  session->stop();
  while (!session->events().ended()) session->events().waitNext(100ms);
  return last;
}

TEST(BridgeWithX11vnc, TheBridgedPictureIsTheDirectOne) {
  if (!VncServer::available(VncServer::Kind::x11vnc)) GTEST_SKIP() << "x11vnc or Xvfb missing";
  VncServer server(VncServer::Kind::x11vnc, std::nullopt, kWidth, kHeight);
  testing_support::TempDir directory;
  const testing_support::ShownPicture shown(server.display(), testing_support::makeTestPicture(kWidth, kHeight),
                                            directory.path().string());
  // The reference is what the display really shows, not the picture handed to it.
  const RgbPicture screen = testing_support::captureScreen(server.display());

  tunnel::testing::EndpointPair pair;
  auto [controller, served] = pair.connectPair();
  ASSERT_TRUE(controller && served);
  // Atomic, because the callback may run on a thread of the pool.
  std::atomic<int> ends{0};
  const auto stop = Bridge::run(served, server.port(), [&ends] { ends.fetch_add(1); }, pair.pool().context());
  const RgbPicture bridged = pictureThrough(controller, screen, pair.pool().context());
  EXPECT_TRUE(same(bridged, screen)) << "bridged " << bridged.width << "x" << bridged.height;

  auto direct = pair.run(rfb::TCPByteStream::connect(pair.pool().makeStrand(), "127.0.0.1", server.port()));
  // Compared with the bridged picture, which was itself checked against the screen, so all three
  // must agree.
  EXPECT_TRUE(same(pictureThrough(direct, screen, pair.pool().context()), bridged));

  // The controller's session ended its stream: the bridge ends, once.
  EXPECT_TRUE(testing_support::waitUntil([&] { return ends.load() == 1; }, 10s));
  stop();
  controller->cancel();
  pair.run(served->statistics());
  // Gives a second, wrong call of the callback time to happen after stop() and the cancel.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(ends.load(), 1);
}

}  // namespace
}  // namespace helper
