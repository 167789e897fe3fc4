// The capture checks' order and their race against the time limit, with scripted platform
// checks.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "helper/capture_permissions.h"
#include "platform/io_pool.h"
#include "support/async.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using platform::x11::DisplayAccess;

// Runs the coroutine on a pool of one thread and hands back its result. The pool is stopped only
// once the result is there, so the time a caller measures around this call includes the stop.
std::optional<std::string> reason(CaptureChecks checks) {
  platform::IoPool pool(1);
  auto result = testing_support::runAwaitable(pool.context().get_executor(),
                                              CapturePermissions::refusalReason(std::move(checks)));
  pool.stop();
  return result;
}

// The answers are captured by value, so the checks stay usable after this call returns. Tests
// replace single members afterwards.
CaptureChecks scripted(bool x11, DisplayAccess access) {
  CaptureChecks checks;
  checks.isX11Session = [x11] { return x11; };
  checks.displayAccess = [access] { return access; };
  return checks;
}

TEST(CapturePermissionsTest, ChecksInOrder) {
  struct Case {
    const char* name;
    bool x11;
    DisplayAccess access;
    std::optional<std::string> expected;
  };
  // The access values stand in the order opens, hasXTest, captures. The third row fails two checks
  // and must name the one for XTEST, which fixes the order of the checks.
  const Case cases[] = {
      {"a Wayland session", false, {true, true, true}, "needs-screen-recording"},
      {"no display", true, {false, false, false}, "needs-screen-recording"},
      {"no XTEST, even when capture would fail too", true, {true, false, false}, "needs-accessibility"},
      {"the root window cannot be read", true, {true, true, false}, "needs-screen-recording"},
      {"both in force", true, {true, true, true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reason(scripted(c.x11, c.access)), c.expected);
    EXPECT_EQ(CapturePermissions::screenRecordingAllowed(scripted(c.x11, c.access)),
              c.x11 && c.access.opens && c.access.captures);
    // The session type plays no part here: the Wayland row allows input control while it refuses
    // screen recording.
    EXPECT_EQ(CapturePermissions::inputControlAllowed(scripted(c.x11, c.access)), c.access.opens && c.access.hasXTest);
  }
}

TEST(CapturePermissionsTest, AFailingCheckIsAMissingPermission) {
  CaptureChecks checks = scripted(true, {});
  // An exception is treated like a display that does not open, so it gives the same reason and
  // does not reach the caller.
  checks.displayAccess = []() -> DisplayAccess { throw std::runtime_error("broken"); };
  EXPECT_EQ(reason(checks), "needs-screen-recording");
}

TEST(CapturePermissionsTest, ADisplayThatDoesNotAnswerInTimeIsRefused) {
  auto release = std::make_shared<std::promise<void>>();
  CaptureChecks checks = scripted(true, {});
  checks.probeLimit = 0.3;
  // A shared future, because the checks are copied when passed to reason() and a plain future
  // cannot be copied.
  checks.displayAccess = [waiting = release->get_future().share()] {
    waiting.wait();
    return DisplayAccess{true, true, true};
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reason(checks), "needs-screen-recording");
  const auto took = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the limit of 0.3 s caused the refusal. The upper bound shows that
  // neither the answer nor the pool's stop waits for the check, which is still blocked at this
  // point.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 2s);
  // The late answer changes nothing.
  release->set_value();
  // Gives the released check time to finish while the test is still running.
  std::this_thread::sleep_for(50ms);
}

TEST(CapturePermissionsTest, AQuickAnswerDoesNotWaitForTheLimit) {
  CaptureChecks checks = scripted(true, {true, true, true});
  checks.probeLimit = 30;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reason(checks), std::nullopt);
  // Far below the limit of 30 s, so a check that sat out its limit would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// There is nothing to compare: the test passes when both calls return without throwing.
TEST(CapturePermissionsTest, OpenSettingsIgnoresWhatItCannotOpen) {
  CapturePermissions::openSettings("not a url at all");
  CapturePermissions::openSettings("x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture");
}

}  // namespace
}  // namespace helper
