// The two limits on a connection request, at their real lengths, with the real helper model,
// its tunnel host and a controller of the system's own dialer against the test signaling
// server. Nobody answers: the helper declines after 57 s with the expired text and the
// controller hears "declined". The GUI thread held up past 60 s: the host declines on its
// own at 60 s, the request stays listed until the GUI thread runs its expiry again, which
// then sets the expired text. About a minute each; the runner takes them one a process, so
// they run beside each other and the rest of the suite.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "helper/helper_model.h"
#include "platform/date.h"
#include "platform/io_pool.h"
#include "signaling-server/signaling_server.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_error.h"
#include "unit/helper/event_loop.h"
#include "unit/helper/helper_test_environment.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using Clock = std::chrono::steady_clock;
using Connection = std::shared_ptr<tunnel::TunnelConnection>;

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
  void SetUp() override {
    testing::coreApplication();
    server_ = std::make_unique<signaling_server::Server>(pool_.context().get_executor(), signaling_server::Options{});
    environment_.set(kSignalingURLVariable, server_->url());
    HelperModelOptions options;
    options.windows = &windows_;
    options.computerName = "Test computer";
    options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
    model_ = std::make_unique<HelperModel>(std::move(options));
    ASSERT_TRUE(pumpUntil([&] { return model_->status() == tunnel::TunnelHostStatus::online(); }, 20s))
        << model_->statusText();
    device_ = tunnel::PairedDevice(phone_.publicKeys(), "Phone", std::nullopt, platform::Date::now());
    model_->store().add(device_);
    model_->reloadDevices();
  }
  void TearDown() override {
    model_.reset();
    server_.reset();
    pool_.stop();
  }

  // The controller asks to connect and waits up to 70 s after each "waiting".
  std::future<Connection> offer() {
    tunnel::TunnelDialer::ConnectRequest request{
        .to = tunnel::PairedDevice(model_->store().identity().publicKeys(), "Test computer", "mac",
                                   platform::Date::now()),
        .signalingURL = *platform::Url::parse(server_->url()),
        .identity = phone_,
        .service = std::nullopt,
        .allowRelay = false,
        .relayOnly = false,
        .approvalTimeout = 70,
        .timeout = 10,
        .onWaiting =
            [this] {
              Clock::rep none = 0;
              waitingSince_.compare_exchange_strong(none, Clock::now().time_since_epoch().count());
            },
        .onAccepted = {},
        .log = {},
    };
    return boost::asio::co_spawn(pool_.context(), tunnel::TunnelDialer::connect(std::move(request)),
                                 boost::asio::use_future);
  }
  static bool declined(std::future<Connection>& result) {
    try {
      result.get();
    } catch (const tunnel::TunnelError& error) {
      return error.kind() == tunnel::TunnelError::Case::declined;
    }
    return false;
  }

  testing::HelperTestEnvironment environment_;
  platform::IoPool pool_{2};
  std::unique_ptr<signaling_server::Server> server_;
  RecordingWindows windows_;
  std::unique_ptr<HelperModel> model_;
  tunnel::DeviceIdentity phone_;
  tunnel::PairedDevice device_;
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
  EXPECT_TRUE(model_->requests().empty());
  EXPECT_EQ(windows_.closed, windows_.shown);
  EXPECT_EQ(model_->lastEvent(), "Nobody answered Phone's request, so it was declined.");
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
  EXPECT_EQ(model_->requests().size(), 1u) << "listed until the helper's own expiry";
  ASSERT_TRUE(pumpUntil([&] { return model_->requests().empty(); }, 5s));
  EXPECT_EQ(model_->lastEvent(), "Nobody answered Phone's request, so it was declined.");
  EXPECT_EQ(windows_.closed, windows_.shown);
}

}  // namespace
}  // namespace helper
