// The application model against a host and windows of the test's own, with an injected
// wall clock and short request lifetimes: start-up with valid and invalid addresses, the
// host's callbacks as they reach the GUI thread, approvals, capture offers without a
// permission, pairing codes for replaced or closed invitations, pairings the store cannot
// keep, and the automation hooks.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <fstream>
#include <future>
#include <iterator>

#include "helper/helper_environment.h"
#include "helper/helper_model.h"
#include "helper/helper_settings.h"
#include "platform/atomic_file.h"
#include "unit/helper/loopback_tcp_server.h"
#include "unit/helper/model_fixture.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::pumpUntil;
using Status = tunnel::TunnelHostStatus;

class HelperModelTest : public testing::ModelFixture {
 protected:
  // The application has to exist before a test makes a model and pumps its events. Later tests get
  // the same one, since a process can have only one.
  void SetUp() override { testing::coreApplication(); }
};

TEST_F(HelperModelTest, StartsTheHostOnlyWithAValidAddress) {
  // Spaces and tabs around the address are dropped, as the first case shows, but a newline at the
  // end is refused. So are a scheme in capitals, another scheme and a missing host name.
  const std::pair<const char*, bool> cases[] = {
      {" ws://127.0.0.1:9/x\t", true}, {"WSS://h/x", false}, {"ftp://h", false},
      {"wss:///x", false},             {"wss://h/x\n", false}, {"", false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text);
    // What an earlier case left would spoil the next one: after the valid first address the start
    // count is 1, while the second case expects 0.
    setup_.reset();
    host_->starts = 0;
    environment_.set(kSignalingURLVariable, text);
    auto& model = make();
    EXPECT_EQ(model.hasHost(), valid);
    EXPECT_EQ(host_->starts, valid ? 1 : 0);
    // An address that is not valid shows in the status and the menu symbol, not as a problem.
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
  // The options are filled in by hand because the factory itself has to throw. The model catches
  // the exception in its constructor and keeps the message as its problem, so the helper still
  // runs and can show it.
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
  // The report is made through the host's callback, and the model takes it over on the GUI thread,
  // so each check pumps events until the new status is there.
  ASSERT_TRUE(pumpUntil([&] { return model.status() == Status::connecting(); }));
  EXPECT_EQ(model.statusText(), "Connecting to the server…");
  callbacks_->onStatus(Status::online());
  ASSERT_TRUE(pumpUntil([&] { return model.status() == Status::online(); }));
  EXPECT_EQ(model.menuSymbol(), "display");
  EXPECT_TRUE(host_->invitations.empty()) << "the invitation hook is off";

  // The variable is looked up at each online report: the same model made no invitation a moment
  // ago and makes one now.
  environment_.set(kWriteInvitationVariable, "");
  callbacks_->onStatus(Status::online());
  ASSERT_TRUE(pumpUntil([&] { return host_->invitations.size() == 1; }));
  // No events are pumped between the wait and this read, so the file has to be complete by the
  // time the host has the invitation.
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

  // The choice is stored by device ID, and a device that has it is answered without a request or a
  // window.
  model.store().setAcceptsAutomatically(ann.deviceID, true);
  auto automatic = approve(ann);
  ASSERT_TRUE(answered(automatic));
  EXPECT_TRUE(automatic.get());
  EXPECT_TRUE(windows_.shown.empty());

  // Two devices' offers: two requests, answered one by one.
  const auto cy = pairedDevice("Cy");
  auto first = approve(bob);
  auto second = approve(cy);
  ASSERT_TRUE(pumpUntil([&] { return model.requests().size() == 2; }));
  EXPECT_EQ(model.menuSymbol(), "bell.badge");
  // Exact equality works because the clock is the test's own and has not moved since the request
  // came in; 0.3 s is the request lifetime in this fixture.
  EXPECT_EQ(model.requests()[0].expires, clock_.load() + 0.3);
  // Kept because the answer takes the request off the list, while its ID is needed below for the
  // closed window and for the second answer.
  const QUuid firstID = model.requests()[0].id;
  model.answer(firstID, false, true, false);
  ASSERT_TRUE(answered(first));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(model.lastEvent(), "Declined Bob's request.");
  EXPECT_FALSE(model.store().acceptsAutomatically(bob.deviceID)) << "remember means nothing on a decline";
  EXPECT_EQ(windows_.closed, std::vector{firstID});

  // With Bob's request gone, Cy's has moved up to index 0. Accepting with remember set puts the
  // device among those accepted automatically.
  model.answer(model.requests()[0].id, true, true, false);
  ASSERT_TRUE(answered(second));
  EXPECT_TRUE(second.get());
  EXPECT_TRUE(model.autoAccept().contains(cy.deviceID));
  model.answer(firstID, true, false, false);
  EXPECT_EQ(windows_.closed.size(), 2u) << "a second answer does nothing";
}

// A device that offers again and again has one request and one window: the newest. Each
// offer it replaces is refused at once, with no text, since nobody declined it.
TEST_F(HelperModelTest, ANewerOfferReplacesTheDevicesOpenRequest) {
  // A lifetime of 60 s keeps requests from expiring during the test, so a refusal can only come
  // from a newer offer.
  auto& model = make([](HelperModelOptions& options) { options.requestLifetime = 60; });
  const auto bob = pairedDevice("Bob");
  const auto ann = pairedDevice("Ann");
  auto anns = approve(ann);
  // Waiting here puts Ann's request first, which the indexes below rely on.
  ASSERT_TRUE(pumpUntil([&] { return model.requests().size() == 1; }));
  std::vector<std::future<bool>> bobs;
  for (int i = 0; i < 150; ++i) bobs.push_back(approve(bob));
  for (int i = 0; i < 149; ++i) {
    ASSERT_TRUE(answered(bobs[i])) << i;
    EXPECT_FALSE(bobs[i].get()) << i;
  }
  // One window for Ann and one for each of Bob's 150 offers make 151, although only two are still
  // open.
  ASSERT_TRUE(pumpUntil([&] { return windows_.shown.size() == 151; }));
  ASSERT_EQ(model.requests().size(), 2u);
  EXPECT_EQ(model.requests()[0].device.deviceID, ann.deviceID) << "another device's request stays";
  EXPECT_EQ(model.requests()[1].device.deviceID, bob.deviceID);
  EXPECT_EQ(model.requests()[1].id, windows_.shown.back());
  // Leaving out the first window, Ann's, and the last, Bob's newest, gives the 149 replaced ones,
  // closed in the order they were shown.
  EXPECT_EQ(windows_.closed, std::vector(windows_.shown.begin() + 1, windows_.shown.end() - 1));
  EXPECT_FALSE(model.lastEvent());

  model.answer(model.requests()[1].id, true, false, false);
  ASSERT_TRUE(answered(bobs.back()));
  EXPECT_TRUE(bobs.back().get()) << "the newest offer is the one the user answers";
  // A wait of zero only looks at the state: the answer to Bob must not have settled Ann's offer.
  EXPECT_EQ(anns.wait_for(0s), std::future_status::timeout);
  model.answer(model.requests()[0].id, false, false, false);
  ASSERT_TRUE(answered(anns));
}

// The host's question must not outlive the model that would answer it: its offer would
// hold a task until the host's own time-out, or for ever.
TEST_F(HelperModelTest, WithTheModelGoneTheApprovalIsFalseAtOnce) {
  // With a lifetime of 60 s, an answer within 5 s cannot come from the request expiring.
  auto& model = make([](HelperModelOptions& options) { options.requestLifetime = 60; });
  const auto bob = pairedDevice("Bob");
  auto pending = approve(bob);
  ASSERT_TRUE(pumpUntil([&] { return model.requests().size() == 1; }));
  model_.reset();
  // This wait blocks the GUI thread and runs no events, so the refusal must not depend on the
  // event loop. The same holds for the late question below, which has no model left to go to.
  ASSERT_EQ(pending.wait_for(5s), std::future_status::ready) << "asked before the model went";
  EXPECT_FALSE(pending.get());
  auto late = approve(bob);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready) << "asked after the model went";
  EXPECT_FALSE(late.get());
}

TEST_F(HelperModelTest, AnUnansweredRequestExpires) {
  auto& model = make();
  const auto bob = pairedDevice("Bob");
  auto pending = approve(bob);
  ASSERT_TRUE(pumpUntil([&] { return model.requests().size() == 1; }));
  // Nobody answers and the test does not move the injected clock; the request ends when its short
  // lifetime has run out.
  ASSERT_TRUE(answered(pending));
  EXPECT_FALSE(pending.get());
  EXPECT_TRUE(model.requests().empty());
  EXPECT_EQ(model.lastEvent(), "Nobody answered Bob's request, so it was declined.");
  EXPECT_EQ(windows_.closed.size(), 1u);
}

TEST_F(HelperModelTest, TheAutoAnswerHookNeedsTheHomeOverride) {
  auto& model = make();
  const auto bob = pairedDevice("Bob");
  // The value "accept" accepts and "no" declines, in both cases without a window. The variable is
  // read at each offer, so one model serves both rounds.
  for (const auto& [value, accepted] : {std::pair{"accept", true}, std::pair{"no", false}}) {
    environment_.set(kAutoAnswerVariable, value);
    auto now = approve(bob);
    ASSERT_TRUE(answered(now));
    EXPECT_EQ(now.get(), accepted);
  }
  EXPECT_TRUE(windows_.shown.empty());
  EXPECT_FALSE(model.lastEvent()) << "no text";

  // Only the home override is taken away; the answer variable is set as before and must now be
  // ignored.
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
  // The check runs on the pool's threads, as it would for a host, and the future lets the test
  // thread wait for it.
  auto check = [&](std::optional<std::string> service) {
    return boost::asio::co_spawn(pool_.context(), callbacks_->checkService(std::move(service)), boost::asio::use_future);
  };
  auto standard = check(std::nullopt);
  // An offer that names no service needs no permission, so it passes even though input control is
  // not allowed. Nothing pumps events during this wait, so the check cannot depend on the GUI
  // thread.
  EXPECT_EQ(standard.get(), std::nullopt);
  auto capture = check(std::string("capture"));
  ASSERT_EQ(capture.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(capture.get(), "needs-accessibility");
  // The refusal goes back to the host at once, while the explanation reaches the user over the GUI
  // thread and therefore needs the pump.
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
  // The invitation lasts 600 s, longer than its pairing code, which ends 180 s after it was asked
  // for.
  EXPECT_EQ(model.invitationExpires(), opened + 600);
  model.newInvitation();
  // The test's host keeps the callback of each code request, so the test decides when a code
  // arrives and can deliver one too late.
  ASSERT_EQ(host_->codeRequests.size(), 2u);
  const auto code = *tunnel::PairingCode::parse("123456789");

  host_->codeRequests[0](code);
  // A condition that never holds makes this a plain 50 ms of event handling, enough for a wrongly
  // accepted code to show up before the check that there is none.
  pumpUntil([] { return false; }, 50ms);
  EXPECT_FALSE(model.pairingCode()) << "the code of a replaced invitation";
  EXPECT_TRUE(model.preparingPairingCode());

  // The code arrives 30 s after it was requested. A deadline counted from its arrival would be
  // opened + 210, not the expected opened + 180.
  clock_ = opened + 30;
  host_->codeRequests[1](code);
  ASSERT_TRUE(pumpUntil([&] { return model.pairingCode().has_value(); }));
  EXPECT_EQ(model.pairingCodeExpires(), opened + 180) << "the deadline counts from the request";
  EXPECT_FALSE(model.preparingPairingCode());

  model.newInvitation();
  // Closing with an invitation still open cancels it at the host and clears it in the model, so
  // the code for the third request has nothing to belong to.
  model.pairingWindowClosed();
  EXPECT_EQ(host_->cancels, 1);
  EXPECT_FALSE(model.invitation());
  host_->codeRequests[2](code);
  pumpUntil([] { return false; }, 50ms);
  EXPECT_FALSE(model.pairingCode()) << "a code after the window closed";

  // A pairing while the window is open: closing it withdraws nothing.
  model.newInvitation();
  const tunnel::PairedDevice device(tunnel::DeviceIdentity().publicKeys(), "Phone", std::nullopt, {2});
  EXPECT_TRUE(callbacks_->onPaired(device));
  // Checked before any events are pumped: the host gets its answer only after the device is
  // stored, while the model's own list and text follow later on the GUI thread.
  EXPECT_EQ(model.store().pairedDevices().size(), 1u) << "stored on the calling thread";
  ASSERT_TRUE(pumpUntil([&] { return model.lastPaired().has_value(); }));
  EXPECT_EQ(model.lastEvent(), "Paired with Phone");
  EXPECT_EQ(model.paired().size(), 1u);
  model.pairingWindowClosed();
  // Still the one cancel from the earlier closing.
  EXPECT_EQ(host_->cancels, 1);
}

TEST_F(HelperModelTest, APairingTheStoreCannotKeepIsRefusedAndExplained) {
  auto& model = make();
  model.newInvitation();
  const auto invitation = model.invitation();
  // Only saving the paired devices fails, as on a full disk; other files are written as usual. The
  // error has to reach the host as a false result, not as an exception.
  platform::setSyncHookForTests([](const std::filesystem::path& path) {
    if (path.filename() == HelperStore::kPairedDevicesFile) throw std::system_error(ENOSPC, std::generic_category());
  });
  const tunnel::PairedDevice device(tunnel::DeviceIdentity().publicKeys(), "Phone", std::nullopt, {2});
  EXPECT_FALSE(callbacks_->onPaired(device));
  // Taken out again before the second attempt below, which has to be able to save.
  platform::setSyncHookForTests({});
  ASSERT_TRUE(pumpUntil([&] { return model.lastEvent().has_value(); }));
  EXPECT_EQ(model.lastEvent(),
            "Couldn't pair with Phone: the paired devices cannot be saved (No space left on device). The same code "
            "works again once they can.");
  EXPECT_TRUE(model.store().pairedDevices().empty());
  EXPECT_TRUE(model.paired().empty());
  EXPECT_FALSE(model.lastPaired());
  EXPECT_EQ(model.invitation(), invitation) << "the pairing window keeps showing the same code";

  // The same device pairs under the same invitation once saving works, so the failed attempt must
  // not have used the invitation up.
  EXPECT_TRUE(callbacks_->onPaired(device));
  ASSERT_TRUE(pumpUntil([&] { return model.lastPaired().has_value(); }));
  EXPECT_EQ(model.paired().size(), 1u);
}

TEST_F(HelperModelTest, TheScreenSharingProbeFollowsThePort) {
  auto& model = make();
  EXPECT_FALSE(model.screenSharingOn()) << "not known before the first answer";
  // The first probe starts without being asked for. Until it answers the value is empty, which is
  // not the same as false.
  ASSERT_TRUE(pumpUntil([&] { return model.screenSharingOn().has_value(); }));
  EXPECT_EQ(model.screenSharingOn(), false) << "nothing listens on port 1";
  // The handler does nothing: a connection that is accepted is enough for the probe.
  testing::LoopbackTcpServer server([](int) {});
  // The port is read at each check, so the running model follows the change once it is asked to
  // look again.
  environment_.set(kTargetPortVariable, std::to_string(server.port()));
  model.checkScreenSharing();
  EXPECT_TRUE(pumpUntil([&] { return model.screenSharingOn() == true; }));
}

TEST_F(HelperModelTest, TheFirstRunRuleAndTheSwitch) {
  // Without the home override the helper uses its ordinary places, so the data directory is moved
  // into the test's own tree. The runtime directory is moved too, because a session bus can be
  // found there even when no bus address is set.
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
  // Here the program lies below the install directory, unlike in the test of a host that cannot
  // start.
  options.loginItem = {"/opt/zez/bin/zezudazudo-helper", "/opt/zez"};
  model_ = std::make_unique<HelperModel>(std::move(options));
  // The first run switches the login item on by itself and records that it was offered, even
  // though the model has a problem to show.
  EXPECT_TRUE(model_->launchAtLogin());
  EXPECT_TRUE(HelperSettings::userDefaults().boolean(HelperSettings::kLoginItemOfferedKey));
  EXPECT_TRUE(model_->problem()) << "no keyring here: the identity's failure is shown";
  model_->setLaunchAtLogin(false);
  // A second LoginItem with the same paths reads the state afresh, so the switch must have taken
  // effect outside the model and not just in a member.
  EXPECT_FALSE(LoginItem(LoginItemOptions{"/opt/zez/bin/zezudazudo-helper", "/opt/zez"}).enabled());
  model_->setQuitOnClose(true);
  // Read back through the settings, not the model, to show that the choice was saved.
  EXPECT_TRUE(HelperSettings::userDefaults().boolean(HelperSettings::kQuitOnCloseKey));
}

}  // namespace
}  // namespace helper
