// The capture checks against real X servers: Xvfb, Xvfb without XTEST, no display at all,
// and a display that accepts the connection but never answers.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "helper/capture_permissions.h"
#include "platform/io_pool.h"
#include "support/async.h"
#include "support/vnc_server.h"
#include "unit/helper/environment_guard.h"

namespace helper {
namespace {

using namespace std::chrono_literals;

// Runs the awaitable refusalReason() to its end on a one-thread pool made for this call, so a test
// can compare the outcome as a plain value. An empty optional means nothing is refused.
std::optional<std::string> reason() {
  platform::IoPool pool(1);
  auto result = testing_support::runAwaitable(pool.context().get_executor(), CapturePermissions::refusalReason());
  pool.stop();
  return result;
}

// Listens where X clients look for display ":<number>" first on Linux, an abstract socket,
// and never answers. Abstract sockets belong to the network namespace, so the test's own
// namespace keeps it private.
class SilentDisplay {
 public:
  SilentDisplay() {
    // A number whose name is already taken fails to bind, so its socket is closed and the next
    // number is tried; the loop ends at the first success.
    for (int number = 901; number < 999 && descriptor_ < 0; ++number) {
      const int candidate = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
      // The copy starts at the second byte: the zero left in the first is what makes the name
      // abstract, so no file appears under /tmp.
      std::memcpy(address.sun_path + 1, path.data(), path.size());
      // Each byte counted here belongs to an abstract name, trailing zeros included, so the length
      // must stop at the path's end. For display 901 that is the offset of sun_path plus 1 plus
      // 19.
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      // Listening is enough for a client's connect to succeed, since the kernel queues it without
      // an accept; the client then waits for a reply.
      if (::bind(candidate, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(candidate, 8) == 0) {
        descriptor_ = candidate;
        name_ = ":" + std::to_string(number);
      } else {
        ::close(candidate);
      }
    }
    if (descriptor_ < 0) throw std::runtime_error("no free abstract X socket");
  }
  ~SilentDisplay() { ::close(descriptor_); }
  const std::string& name() const { return name_; }

 private:
  int descriptor_ = -1;
  std::string name_;
};

class CapturePermissionsX11 : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing_support::XvfbDisplay::available()) GTEST_SKIP() << "Xvfb missing";
    // Cleared so that the session type of the desktop running the tests can't decide the outcome;
    // "wayland" alone would change it.
    environment_.set("XDG_SESSION_TYPE", std::nullopt);
  }
  testing::EnvironmentGuard environment_;
};

TEST_F(CapturePermissionsX11, GrantedOnXvfb) {
  const testing_support::XvfbDisplay display("640x480x24");
  environment_.set("DISPLAY", display.name());
  EXPECT_EQ(reason(), std::nullopt);
  EXPECT_TRUE(CapturePermissions::screenRecordingAllowed());
  EXPECT_TRUE(CapturePermissions::inputControlAllowed());
}

TEST_F(CapturePermissionsX11, WithoutXTestInputIsMissing) {
  // Without the extension the screen can still be captured but input can't be sent, so the two
  // permissions must differ.
  const testing_support::XvfbDisplay display("640x480x24", {"-extension", "XTEST"});
  environment_.set("DISPLAY", display.name());
  EXPECT_EQ(reason(), "needs-accessibility");
  EXPECT_TRUE(CapturePermissions::screenRecordingAllowed());
  EXPECT_FALSE(CapturePermissions::inputControlAllowed());
}

TEST_F(CapturePermissionsX11, WithoutADisplayCaptureIsMissing) {
  environment_.set("DISPLAY", std::nullopt);
  EXPECT_EQ(reason(), "needs-screen-recording");
  EXPECT_FALSE(CapturePermissions::screenRecordingAllowed());
  environment_.set("DISPLAY", ":0");
  environment_.set("XDG_SESSION_TYPE", "wayland");
  EXPECT_EQ(reason(), "needs-screen-recording") << "a Wayland session";
}

TEST_F(CapturePermissionsX11, ADisplayThatNeverAnswersIsRefusedAfterThreeSeconds) {
  const SilentDisplay display;
  environment_.set("DISPLAY", display.name());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reason(), "needs-screen-recording");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the time limit ended the wait, not an immediate connection failure;
  // the upper one leaves about two seconds for a slow machine.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 5s);
}

}  // namespace
}  // namespace helper
