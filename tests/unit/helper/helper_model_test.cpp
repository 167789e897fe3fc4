// The application model against a host and windows of the test's own, with an injected
// wall clock and short request lifetimes: start-up with valid and invalid addresses, the
// host's callbacks as they reach the GUI thread, approvals, capture offers without a
// permission, pairing codes for replaced or closed invitations, and the automation hooks.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <QCoreApplication>

#include <fstream>
#include <future>
#include <iterator>

#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/helper_settings.h"
#include "platform/io_pool.h"
#include "unit/helper/event_loop.h"
#include "unit/helper/helper_test_environment.h"
#include "unit/helper/loopback_tcp_server.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using Status = tunnel::TunnelHostStatus;

struct FakeHost final : HostLink {
  struct Shared {
    int starts = 0, stops = 0, cancels = 0;
    std::vector<tunnel::PairingInvitation> invitations;
    std::vector<std::function<void(std::optional<tunnel::PairingCode>)>> codeRequests;
  };
  explicit FakeHost(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void setLog(std::function<void(const std::string&)>) override {}
  void start() override { ++shared->starts; }
  void stop() override { ++shared->stops; }
  tunnel::PairingInvitation newInvitation(double) override {
    tunnel::PairingInvitation invitation(tunnel::DeviceIdentity().publicKeys(),
                                         platform::Bytes(16, static_cast<std::uint8_t>(shared->invitations.size())),
                                         *platform::Url::parse("ws://127.0.0.1:9/zezudazudo/signal"), "Test", "mac");
    shared->invitations.push_back(invitation);
    return invitation;
  }
  void publishPairingCode(tunnel::PairingInvitation,
                          std::function<void(std::optional<tunnel::PairingCode>)> done) override {
    shared->codeRequests.push_back(std::move(done));
  }
  void cancelInvitation() override { ++shared->cancels; }
  std::shared_ptr<Shared> shared;
};

struct FakeWindows final : ModelWindows {
  int mainShown = 0;
  std::vector<QUuid> shown, closed;
  void showMain() override { ++mainShown; }
  void showRequest(const ConnectionRequest& request) override { shown.push_back(request.id); }
  void closeRequest(const QUuid& id) override { closed.push_back(id); }
};

class HelperModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::coreApplication();
  }
  void TearDown() override {
    model_.reset();
    pool_.stop();
  }

  HelperModel& make() { return make(allowed()); }
  HelperModel& make(CaptureChecks checks) {
    HelperModelOptions options;
    options.hostFactory = [this](HostSetup setup, HostCallbacks callbacks) -> std::unique_ptr<HostLink> {
      setup_ = std::move(setup);
      callbacks_ = std::move(callbacks);
      return std::make_unique<FakeHost>(host_);
    };
    options.windows = &windows_;
    options.wallClock = [this] { return clock_.load(); };
    options.captureChecks = std::move(checks);
    options.requestLifetime = 0.3;
    options.computerName = "Test computer";
    options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
    model_ = std::make_unique<HelperModel>(std::move(options));
    return *model_;
  }
  static CaptureChecks allowed(bool xtest = true) {
    CaptureChecks checks;
    checks.isX11Session = [] { return true; };
    checks.displayAccess = [xtest] { return platform::x11::DisplayAccess{true, xtest, true}; };
    return checks;
  }
  tunnel::PairedDevice pairedDevice(const std::string& name) {
    tunnel::PairedDevice device(tunnel::DeviceIdentity().publicKeys(), name, std::nullopt, {1});
    model_->store().add(device);
    model_->reloadDevices();
    return device;
  }
  // The approval as the host asks for it, from its own thread.
  std::future<bool> approve(const tunnel::PairedDevice& device) {
    return boost::asio::co_spawn(pool_.context(), callbacks_->approve(device), boost::asio::use_future);
  }
  bool answered(std::future<bool>& future) {
    return pumpUntil([&] { return future.wait_for(0s) == std::future_status::ready; });
  }

  testing::HelperTestEnvironment environment_;
  platform::IoPool pool_{1};
  std::atomic<double> clock_{1'700'000'000};
  std::shared_ptr<FakeHost::Shared> host_ = std::make_shared<FakeHost::Shared>();
  FakeWindows windows_;
  std::optional<HostSetup> setup_;
  std::optional<HostCallbacks> callbacks_;
  std::unique_ptr<HelperModel> model_;
};

TEST_F(HelperModelTest, StartsTheHostOnlyWithAValidAddress) {
  const std::pair<const char*, bool> cases[] = {
      {" ws://127.0.0.1:9/x\t", true}, {"WSS://h/x", false}, {"ftp://h", false},
      {"wss:///x", false},             {"wss://h/x\n", false}, {"", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    setup_.reset();
    host_->starts = 0;
    environment_.set(kSignalingURLVariable, text);
    auto& model = make();
    EXPECT_EQ(model.hasHost(), valid);
    EXPECT_EQ(host_->starts, valid ? 1 : 0);
    EXPECT_FALSE(model.problem());
    if (valid) {
      EXPECT_EQ(setup_->signalingURL.text(), "ws://127.0.0.1:9/x");
      EXPECT_TRUE(setup_->includeLoopback);
      EXPECT_EQ(setup_->name, "Test computer");
      EXPECT_EQ(model.status(), Status::offline("Not started"));
    } else {
      EXPECT_EQ(model.status(), Status::offline("The server address is not valid"));
      EXPECT_EQ(model.menuSymbol(), "display.trianglebadge.exclamationmark");
    }
    model_.reset();
  }
}

TEST_F(HelperModelTest, AHostThatCannotStartIsTheProblem) {
  HelperModelOptions options;
  options.hostFactory = [](HostSetup, HostCallbacks) -> std::unique_ptr<HostLink> {
    throw std::runtime_error("Could not open the UDP socket");
  };
  options.captureChecks = allowed();
  options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
  model_ = std::make_unique<HelperModel>(std::move(options));
  EXPECT_EQ(model_->problem(), "Could not open the UDP socket");
  EXPECT_EQ(model_->statusText(), "Offline: Could not open the UDP socket");
  model_->newInvitation();
  EXPECT_FALSE(model_->invitation()) << "no host, no invitation";
}

TEST_F(HelperModelTest, StatusReportsHopToTheModel) {
  auto& model = make();
  callbacks_->onStatus(Status::connecting());
  ASSERT_TRUE(pumpUntil([&] { return model.status() == Status::connecting(); }));
  EXPECT_EQ(model.statusText(), "Connecting to the server…");
  callbacks_->onStatus(Status::online());
  ASSERT_TRUE(pumpUntil([&] { return model.status() == Status::online(); }));
  EXPECT_EQ(model.menuSymbol(), "display");
  EXPECT_TRUE(host_->invitations.empty()) << "the invitation hook is off";

  environment_.set(kWriteInvitationVariable, "");
  callbacks_->onStatus(Status::online());
  ASSERT_TRUE(pumpUntil([&] { return host_->invitations.size() == 1; }));
  std::ifstream in(environment_.home() / "invitation.txt");
  const std::string written(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(written, host_->invitations.back().link().text());
  callbacks_->onStatus(Status::online());
  ASSERT_TRUE(pumpUntil([&] { return host_->invitations.size() == 2; })) << "each online report makes a new one";
}

TEST_F(HelperModelTest, ApprovalsAutomaticAndByRequest) {
  auto& model = make();
  const auto bob = pairedDevice("Bob");
  const auto ann = pairedDevice("Ann");

  model.store().setAcceptsAutomatically(ann.deviceID, true);
  auto automatic = approve(ann);
  ASSERT_TRUE(answered(automatic));
  EXPECT_TRUE(automatic.get());
  EXPECT_TRUE(windows_.shown.empty());

  // Two offers of one device: two requests, answered one by one.
  auto first = approve(bob);
  auto second = approve(bob);
  ASSERT_TRUE(pumpUntil([&] { return model.requests().size() == 2; }));
  EXPECT_EQ(model.menuSymbol(), "bell.badge");
  EXPECT_EQ(model.requests()[0].expires, clock_.load() + 0.3);
  const QUuid firstID = model.requests()[0].id;
  model.answer(firstID, false, true, false);
  ASSERT_TRUE(answered(first));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(model.lastEvent(), "Declined Bob's request.");
  EXPECT_FALSE(model.store().acceptsAutomatically(bob.deviceID)) << "remember means nothing on a decline";
  EXPECT_EQ(windows_.closed, std::vector{firstID});

  model.answer(model.requests()[0].id, true, true, false);
  ASSERT_TRUE(answered(second));
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(model.autoAccept().contains(bob.deviceID));
  model.answer(firstID, true, false, false);
  EXPECT_EQ(windows_.closed.size(), 2u) << "a second answer does nothing";
}

TEST_F(HelperModelTest, AnUnansweredRequestExpires) {
  auto& model = make();
  const auto bob = pairedDevice("Bob");
  auto pending = approve(bob);
  ASSERT_TRUE(pumpUntil([&] { return model.requests().size() == 1; }));
  ASSERT_TRUE(answered(pending));
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(model.lastEvent(), "Nobody answered Bob's request, so it was declined.");
  EXPECT_EQ(windows_.closed.size(), 1u);
}

TEST_F(HelperModelTest, TheAutoAnswerHookNeedsTheHomeOverride) {
  auto& model = make();
  const auto bob = pairedDevice("Bob");
  for (const auto& [value, accepted] : {std::pair{"accept", true}, std::pair{"no", false}}) {
    environment_.set(kAutoAnswerVariable, value);
    auto now = approve(bob);
    ASSERT_TRUE(answered(now));
    EXPECT_EQ(now.get(), accepted);
  }
  EXPECT_TRUE(windows_.shown.empty());
  EXPECT_FALSE(model.lastEvent()) << "no text";

  environment_.set(kHelperHomeVariable, std::nullopt);
  environment_.set(kAutoAnswerVariable, "accept");
  auto asked = approve(bob);
  EXPECT_TRUE(pumpUntil([&] { return windows_.shown.size() == 1; })) << "without the override a window is shown";
  model.answer(model.requests()[0].id, true, false, false);
  ASSERT_TRUE(answered(asked));
}

TEST_F(HelperModelTest, ACaptureOfferWithoutAPermissionIsRefusedAndExplained) {
  auto& model = make(allowed(false));
  EXPECT_FALSE(model.inputControlAllowed());
  auto check = [&](std::optional<std::string> service) {
    return boost::asio::co_spawn(pool_.context(), callbacks_->checkService(std::move(service)), boost::asio::use_future);
  };
  auto standard = check(std::nullopt);
  EXPECT_EQ(standard.get(), std::nullopt);
  auto capture = check(std::string("capture"));
  ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture.get(), "needs-accessibility");
  ASSERT_TRUE(pumpUntil([&] { return windows_.mainShown == 1; }));
  EXPECT_EQ(model.lastEvent(),
            "A device chose high performance, but Zezudazudo Helper may not control this computer (Accessibility).");
  EXPECT_TRUE(model.requests().empty());
}

TEST_F(HelperModelTest, PairingCodesForReplacedOrClosedInvitationsAreDropped) {
  auto& model = make();
  const double opened = clock_.load();
  model.newInvitation();
  EXPECT_TRUE(model.preparingPairingCode());
  EXPECT_EQ(model.invitationExpires(), opened + 600);
  model.newInvitation();
  ASSERT_EQ(host_->codeRequests.size(), 2u);
  const auto code = *tunnel::PairingCode::parse("123456789");

  host_->codeRequests[0](code);
  pumpUntil([] { return false; }, 50ms);
  EXPECT_FALSE(model.pairingCode()) << "the code of a replaced invitation";
  EXPECT_TRUE(model.preparingPairingCode());

  clock_ = opened + 30;
  host_->codeRequests[1](code);
  ASSERT_TRUE(pumpUntil([&] { return model.pairingCode().has_value(); }));
  EXPECT_EQ(model.pairingCodeExpires(), opened + 180) << "the deadline counts from the request";
  EXPECT_FALSE(model.preparingPairingCode());

  model.newInvitation();
  model.pairingWindowClosed();
  EXPECT_EQ(host_->cancels, 1);
  EXPECT_FALSE(model.invitation());
  host_->codeRequests[2](code);
  pumpUntil([] { return false; }, 50ms);
  EXPECT_FALSE(model.pairingCode()) << "a code after the window closed";

  // A pairing while the window is open: closing it withdraws nothing.
  model.newInvitation();
  const tunnel::PairedDevice device(tunnel::DeviceIdentity().publicKeys(), "Phone", std::nullopt, {2});
  callbacks_->onPaired(device);
  EXPECT_EQ(model.store().pairedDevices().size(), 1u) << "stored on the calling thread";
  ASSERT_TRUE(pumpUntil([&] { return model.lastPaired().has_value(); }));
  EXPECT_EQ(model.lastEvent(), "Paired with Phone");
  EXPECT_EQ(model.paired().size(), 1u);
  model.pairingWindowClosed();
  EXPECT_EQ(host_->cancels, 1);
}

TEST_F(HelperModelTest, TheScreenSharingProbeFollowsThePort) {
  auto& model = make();
  EXPECT_FALSE(model.screenSharingOn()) << "not known before the first answer";
  ASSERT_TRUE(pumpUntil([&] { return model.screenSharingOn().has_value(); }));
  EXPECT_EQ(model.screenSharingOn(), false) << "nothing listens on port 1";
  testing::LoopbackTcpServer server([](int) {});
  environment_.set(kTargetPortVariable, std::to_string(server.port()));
  model.checkScreenSharing();
  EXPECT_TRUE(pumpUntil([&] { return model.screenSharingOn() == true; }));
}

TEST_F(HelperModelTest, TheFirstRunRuleAndTheSwitch) {
  environment_.set(kHelperHomeVariable, std::nullopt);
  environment_.set("XDG_DATA_HOME", (environment_.root() / "data").string());
  environment_.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  environment_.set("DISPLAY", std::nullopt);
  environment_.set("XDG_RUNTIME_DIR", environment_.root().string());
  HelperModelOptions options;
  options.hostFactory = [](HostSetup, HostCallbacks) -> std::unique_ptr<HostLink> {
    throw std::runtime_error("no host in this test");
  };
  options.captureChecks = allowed();
  options.loginItem = {"/opt/zez/bin/zezudazudo-helper", "/opt/zez"};
  model_ = std::make_unique<HelperModel>(std::move(options));
  EXPECT_TRUE(model_->launchAtLogin());
  EXPECT_TRUE(HelperSettings::userDefaults().boolean(HelperSettings::kLoginItemOfferedKey));
  EXPECT_TRUE(model_->problem()) << "no keyring here: the identity's failure is shown";
  model_->setLaunchAtLogin(false);
  EXPECT_FALSE(LoginItem(LoginItemOptions{"/opt/zez/bin/zezudazudo-helper", "/opt/zez"}).enabled());
  model_->setQuitOnClose(true);
  EXPECT_TRUE(HelperSettings::userDefaults().boolean(HelperSettings::kQuitOnCloseKey));
}

}  // namespace
}  // namespace helper
