// The client session against real VNC servers on real X displays: rfb-snapshot's picture
// must equal what xwd dumps of the same screen (the pointer masked where the server draws
// it), and the session's events must show what the server did.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/io_pool.h"
#include "rfb/framebuffer.h"
#include "rfb/rfb_session.h"
#include "rfb/tcp_byte_stream.h"
#include "rfb_snapshot/png_image.h"
#include "support/child_process.h"
#include "support/command.h"
#include "support/program_paths.h"
#include "support/video_fixtures.h"
#include "support/vnc_server.h"
#include "support/x_screen.h"

namespace {

using namespace std::chrono_literals;
using testing_support::ChildProcess;
using testing_support::RgbPicture;
using testing_support::ShownPicture;
using testing_support::VncServer;

// Exercises the client in two ways. Four tests run rfb-snapshot as a child process through
// snapshot() and judge its status, its output and the PNG it wrote. The last two hold a
// LiveSession in this process and follow its events to learn when the framebuffer is worth
// comparing. The reference is a capture of the server's display, taken after the client's picture,
// except in the last test, which compares the framebuffer with its own earlier state.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool contains(int x, int y) const { return x >= left && x < right && y >= top && y < bottom; }
};

// Both pictures are packed RGB, so one index serves both. A size mismatch gives -1, which fails a
// comparison with 0 and keeps the loops inside the smaller picture.
int differences(const snapshot::RgbImage& ours, const RgbPicture& screen, Box mask = {}) {
  if (ours.width != screen.width || ours.height != screen.height) return -1;
  int count = 0;
  for (int y = 0; y < screen.height; ++y)
    for (int x = 0; x < screen.width; ++x) {
      if (mask.contains(x, y)) continue;
      const auto i = (static_cast<std::size_t>(y) * static_cast<std::size_t>(screen.width) + static_cast<std::size_t>(x)) * 3;
      if (!std::equal(&ours.rgb[i], &ours.rgb[i] + 3, &screen.rgb[i])) ++count;
    }
  return count;
}

// A file that can't be opened reads as an empty string, so using this in an assertion's message
// doesn't throw.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SessionRealServers : public ::testing::Test {
 protected:
  void SetUp() override { picture_ = testing_support::makeTestPicture(kWidth, kHeight); }

  std::string path(const std::string& name) const { return directory_.path() + "/" + name; }

  // The name carries the password, so the two attempts of one test get separate files,
  // "password-wrong" and "password-secret".
  std::string passwordFile(const std::string& password) {
    const auto file = path("password-" + password);
    std::ofstream(file) << password << "\n";
    chmod(file.c_str(), 0600);
    return file;
  }

  struct Snapshot {
    // The raw wait status, not the exit code: code 1 reads as 1 << 8, which is 256.
    int status = -1;
    std::string output;  // what rfb-snapshot printed
    snapshot::RgbImage image;
  };
  // Runs the tool to its end. Its own time-out is 20 seconds while wait() allows 40, so a slow
  // session should end with the tool's own message in the log.
  Snapshot snapshot(int port, const std::string& password = {}, bool verbose = false) {
    // Counts across all calls in the process, so a test's second snapshot doesn't overwrite the
    // PNG and log of its first.
    static int runs = 0;
    const auto png = path("snapshot-" + std::to_string(++runs) + ".png");
    const auto log = png + ".log";
    std::vector<std::string> argv{testing_support::besideThisProgram(RFB_SNAPSHOT), "--timeout", "20"};
    if (!password.empty()) argv.insert(argv.end(), {"--password-file", passwordFile(password)});
    if (verbose) argv.push_back("--verbose");
    argv.insert(argv.end(), {"127.0.0.1", std::to_string(port), png});
    ChildProcess tool(argv, log);
    Snapshot result;
    result.status = tool.wait(40s);
    result.output = readFile(log);
    if (result.status == 0) result.image = snapshot::readPng(png);
    return result;
  }

  // Xvnc and Xtightvnc draw the pointer into their picture: park it in a corner, which
  // the comparisons then leave out.
  static Box parkPointer(const VncServer& server, int width = kWidth, int height = kHeight) {
    testing_support::movePointer(server.display(), width - 1, height - 1);
    std::this_thread::sleep_for(200ms);
    // At 640 × 480 this is x 600 to 639 and y 440 to 479. After a resize the new size must be
    // passed in, or the pointer would be parked and masked at the old corner.
    return {width - 40, height - 40, width, height};
  }

  testing_support::TemporaryDirectory directory_;
  RgbPicture picture_;
};

TEST_F(SessionRealServers, X11vncWithoutPasswordInEveryVersion) {
  const std::pair<const char*, const char*> versions[] = {
      {nullptr, "Server RFB 3.8, speaking 3.8"}, {"3.7", "Server RFB 3.7, speaking 3.7"}, {"3.3", "Server RFB 3.3, speaking 3.3"}};
  for (const auto& [version, line] : versions) {
    SCOPED_TRACE(line);
    std::vector<std::string> extra;
    if (version) extra = {"-rfbversion", version};
    VncServer server(VncServer::Kind::x11vnc, std::nullopt, kWidth, kHeight, extra);
    const ShownPicture shown(server.display(), picture_, directory_.path());
    // Verbose, because equal pixels alone wouldn't show which protocol version was spoken; the
    // line in the output does.
    const auto shot = snapshot(server.port(), {}, true);
    ASSERT_EQ(shot.status, 0) << shot.output;
    EXPECT_NE(shot.output.find(line), std::string::npos) << shot.output;
    EXPECT_EQ(differences(shot.image, testing_support::captureScreen(server.display())), 0);
  }
}

TEST_F(SessionRealServers, X11vncWithAVNCPassword) {
  VncServer server(VncServer::Kind::x11vnc, "secret", kWidth, kHeight);
  const ShownPicture shown(server.display(), picture_, directory_.path());

  // The wrong password goes first, so the success after it also shows that a refused client leaves
  // the server usable.
  const auto wrong = snapshot(server.port(), "wrong");
  EXPECT_EQ(wrong.status, 1 << 8) << "exit status 1";
  EXPECT_NE(wrong.output.find("rfb-snapshot: password check failed!"), std::string::npos) << wrong.output;

  const auto right = snapshot(server.port(), "secret");
  ASSERT_EQ(right.status, 0) << right.output;
  EXPECT_EQ(differences(right.image, testing_support::captureScreen(server.display())), 0);
}

TEST_F(SessionRealServers, XvncWithVNCAuthentication) {
  // Without -UseBlacklist=0 the wrong password would lock the right one out for a while.
  VncServer server(VncServer::Kind::xvnc, "secret", kWidth, kHeight, {"-UseBlacklist=0"});
  const ShownPicture shown(server.display(), picture_, directory_.path());
  const Box pointer = parkPointer(server);

  const auto wrong = snapshot(server.port(), "wrong");
  EXPECT_EQ(wrong.status, 1 << 8) << "exit status 1";
  EXPECT_NE(wrong.output.find("rfb-snapshot: Authentication failure"), std::string::npos) << wrong.output;

  const auto right = snapshot(server.port(), "secret");
  ASSERT_EQ(right.status, 0) << right.output;
  EXPECT_EQ(differences(right.image, testing_support::captureScreen(server.display()), pointer), 0);
}

TEST_F(SessionRealServers, XtightvncSendsZlib) {
  VncServer server(VncServer::Kind::xtightvnc, std::nullopt, kWidth, kHeight);
  const ShownPicture shown(server.display(), picture_, directory_.path());
  parkPointer(server);

  const auto shot = snapshot(server.port(), {}, true);
  ASSERT_EQ(shot.status, 0) << shot.output;
  EXPECT_NE(shot.output.find("Offered security 1, 16"), std::string::npos) << shot.output;
  EXPECT_NE(shot.output.find(", encoding 6"), std::string::npos) << "the first pixel rectangle was zlib";
  EXPECT_EQ(differences(shot.image, testing_support::captureScreen(server.display())), 0);
}

// A session in this process, for checks that follow its events.
class LiveSession {
 public:
  // get() blocks until the connection stands and rethrows a failed connect in the test. The
  // coroutine runs on the pool's threads, so blocking this one doesn't stall it.
  explicit LiveSession(int port, const std::string& password = {}) {
    auto stream = boost::asio::co_spawn(pool_.context(), rfb::TCPByteStream::connect(pool_.makeStrand(), "127.0.0.1",
                                                                                      static_cast<std::uint16_t>(port)),
                                        boost::asio::use_future)
                      .get();
    session = std::make_shared<rfb::RFBSession>(stream, framebuffer, rfb::RFBPictureQuality::standard, nullptr, false,
                                                std::nullopt, pool_.context());
    session->start({"", password, true, std::nullopt});
  }
  // The order matters: stop the session, take events until the queue has ended, let go of the
  // session, then stop the pool. The session works on the pool's context, so stopping that first
  // could leave the loop waiting for an end that nobody delivers.
  ~LiveSession() {
    session->stop();
    while (!session->events().ended()) session->events().waitNext(100ms);
    session.reset();
    pool_.stop();
  }
  // Events until `done` holds for one of them; false when the time runs out or the
  // session ends first.
  template <typename Done>
  bool until(Done done, std::chrono::milliseconds limit = 20s) {
    // The deadline is looked at between waits of up to 100 ms, so a call can overrun a short limit
    // by about that much.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto event = session->events().waitNext(100ms);
      if (!event) {
        // No event means either a quiet 100 ms or a finished session; after the second, waiting
        // longer is pointless.
        if (session->events().ended()) return false;
        continue;
      }
      seen += rfb::describe(*event) + "\n";
      if (done(*event)) return true;
    }
    return false;
  }

  // Members are destroyed in reverse order, so the pool, declared first, outlives the framebuffer
  // and the session that use it.
  platform::IoPool pool_{2};
  std::shared_ptr<rfb::Framebuffer> framebuffer = std::make_shared<rfb::Framebuffer>(0, 0);
  std::shared_ptr<rfb::RFBSession> session;
  std::string seen;
};

snapshot::RgbImage pictureOf(const rfb::Framebuffer& framebuffer) {
  const auto snap = framebuffer.snapshot();
  return snapshot::fromBgra(static_cast<int>(snap.width), static_cast<int>(snap.height), snap.bgra);
}

TEST_F(SessionRealServers, XvncDesktopSizeFollowsXrandr) {
  VncServer server(VncServer::Kind::xvnc, std::nullopt, kWidth, kHeight);
  const ShownPicture shown(server.display(), picture_, directory_.path());
  parkPointer(server);
  LiveSession live(server.port());
  // Waits for a first picture, so that the resize meets a running session instead of becoming part
  // of its start.
  ASSERT_TRUE(live.until([](const rfb::RFBEvent& e) { return e.is<rfb::RFBEvent::Updated>(); })) << live.seen;

  ASSERT_EQ(testing_support::runCommand({"env", "DISPLAY=" + server.display(), "xrandr", "-s", "1024x768"}), 0);
  ASSERT_TRUE(live.until([](const rfb::RFBEvent& e) {
    const auto* resized = e.as<rfb::RFBEvent::Resized>();
    return resized && resized->width == 1024 && resized->height == 768;
  })) << live.seen;
  const Box pointer = parkPointer(server, 1024, 768);
  // The picture settles once the updates after the resize are in.
  const auto screen = [&] { return testing_support::captureScreen(server.display()); };
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        // Takes at most one event a round, whatever it is, so the queue keeps moving and the log
        // in seen keeps growing while the pixels are compared.
        live.until([](const rfb::RFBEvent&) { return true; }, 50ms);
        return differences(pictureOf(*live.framebuffer), screen(), pointer) == 0;
      },
      20s))
      << differences(pictureOf(*live.framebuffer), screen(), pointer) << " pixels differ; screen " << screen().width
      << "x" << screen().height << ", framebuffer " << live.framebuffer->width() << "x" << live.framebuffer->height()
      << "\n" << live.seen;
}

TEST_F(SessionRealServers, CopyRectBellAndClipboardFromAServerThatSendsThem) {
  const auto port = testing_support::freeTcpPort();
  ChildProcess server({testing_support::besideThisProgram(RFB_EVENT_SERVER), std::to_string(port)},
                      path("event-server.log"));
  const int probe = testing_support::connectLoopback(port, 20s);
  ASSERT_GE(probe, 0) << readFile(path("event-server.log"));
  // The probe has shown that the server is listening, after up to 20 seconds of waiting; the
  // session then makes a connection of its own.
  close(probe);
  LiveSession live(port);
  ASSERT_TRUE(live.until([](const rfb::RFBEvent& e) { return e.is<rfb::RFBEvent::Updated>(); })) << live.seen;
  const auto before = live.framebuffer->snapshot();
  // Read after the first update, so the difference below leaves out the bytes that came before. At
  // four bytes a pixel, a raw 32 × 32 block would take 4096, far over the limit of 200.
  const auto bytesBefore = live.session->traffic().bytesReceived;

  bool bell = false, clipboard = false, copied = false;
  // The flags add up over the events, so the three may come in any order; the event that completes
  // the set ends the wait.
  ASSERT_TRUE(live.until([&](const rfb::RFBEvent& e) {
    bell |= e.is<rfb::RFBEvent::Bell>();
    if (const auto* text = e.as<rfb::RFBEvent::Clipboard>()) clipboard |= text->text == "hello from the server";
    if (const auto* updated = e.as<rfb::RFBEvent::Updated>())
      copied |= *updated == rfb::RFBEvent::Updated{0, 16, 32, 32};
    return bell && clipboard && copied;
  })) << live.seen;
  // 32 × 32 noisy pixels arrived in a handful of bytes: they were copied, not sent.
  EXPECT_LT(live.session->traffic().bytesReceived - bytesBefore, 200u);
  const auto after = live.framebuffer->snapshot();
  // The desktop is 64 pixels wide, and row y must hold what row y - 16 held before: row 16 the old
  // row 0, row 47 the old row 31. Source and target overlap in rows 16 to 31, so a copy that
  // overwrote rows before reading them would show here.
  for (int y = 16; y < 48; ++y)
    for (int x = 0; x < 32; ++x)
      ASSERT_EQ(std::memcmp(&after.bgra[(y * 64 + x) * 4], &before.bgra[((y - 16) * 64 + x) * 4], 4), 0) << x << "," << y;
}

}  // namespace
