// The two limits on a connection request, at their real lengths, with the real helper model,
// its tunnel host and a controller of the system's own dialer against the test signaling
// server. Nobody answers: the helper declines after 57 s with the expired text and the
// controller hears "declined". The GUI thread held up past 60 s: the host declines on its
// own at 60 s, the request stays listed until the GUI thread runs its expiry again, which
// then sets the expired text. About a minute each; the runner takes them one a process, so
// they run beside each other and the rest of the suite.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "integration/helper/live_helper.h"
#include "tunnel/tunnel_error.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using Clock = std::chrono::steady_clock;
using Connection = testing::LiveHelper::Connection;

struct RecordingWindows final : ModelWindows {
  std::vector<QUuid> shown, closed;
  void showMain() override {}
  void showRequest(const ConnectionRequest& request) override { shown.push_back(request.id); }
  void closeRequest(const QUuid& id) override { closed.push_back(id); }
};

double secondsSince(Clock::rep since) {
  return std::chrono::duration<double>(Clock::now() - Clock::time_point(Clock::duration(since))).count();
}

class ApprovalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(live_.start(windows_)); }

  // The controller asks to connect and waits up to 70 s after each "waiting".
  std::future<Connection> offer() {
    return live_.dial(70, [this] {
      Clock::rep none = 0;
      waitingSince_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
    });
  }
  static bool declined(std::future<Connection>& result) {
    try {
      result.get();
    } catch (const tunnel::TunnelError& error) {
      return error.kind() == tunnel::TunnelError::Case::declined;
    }
    return false;
  }
  HelperModel& model() { return live_.model(); }

  RecordingWindows windows_;
  testing::LiveHelper live_;
  // The first "waiting", on the dialer's thread.
  std::atomic<Clock::rep> waitingSince_{0};
};

TEST_F(ApprovalTimeTest, NobodyAnswersAndTheHelperDeclinesAfter57Seconds) {
  auto result = offer();
  ASSERT_TRUE(pumpUntil([&] { return !windows_.shown.empty(); }, 20s)) << "no request";
  ASSERT_TRUE(pumpUntil([&] { return result.wait_for(0s) == std::future_status::ready; }, 75s));
  ASSERT_NE(waitingSince_.load(), 0) << "the controller never heard that the computer was asking";
  const double after = secondsSince(waitingSince_.load());
  EXPECT_TRUE(declined(result));
  EXPECT_GE(after, 56.5);
  EXPECT_LE(after, 59.5) << "the host's own 60 s came first";
  EXPECT_TRUE(model().requests().empty());
  EXPECT_EQ(windows_.closed, windows_.shown);
  EXPECT_EQ(model().lastEvent(), "Nobody answered Phone's request, so it was declined.");
}

TEST_F(ApprovalTimeTest, AHeldUpGuiThreadLeavesTheDeclineToTheHostAt60Seconds) {
  auto result = offer();
  ASSERT_TRUE(pumpUntil([&] { return !windows_.shown.empty(); }, 20s)) << "no request";
  // Nothing runs on the GUI thread meanwhile: the helper's expiry is held up with it.
  ASSERT_EQ(result.wait_for(66s), std::future_status::ready) << "the host did not decline by itself";
  ASSERT_NE(waitingSince_.load(), 0) << "the controller never heard that the computer was asking";
  const double after = secondsSince(waitingSince_.load());
  EXPECT_TRUE(declined(result));
  EXPECT_GE(after, 59.5);
  EXPECT_LE(after, 63.0);
  EXPECT_EQ(model().requests().size(), 1u) << "listed until the helper's own expiry";
  ASSERT_TRUE(pumpUntil([&] { return model().requests().empty(); }, 5s));
  EXPECT_EQ(model().lastEvent(), "Nobody answered Phone's request, so it was declined.");
  EXPECT_EQ(windows_.closed, windows_.shown);
}

}  // namespace
}  // namespace helper
