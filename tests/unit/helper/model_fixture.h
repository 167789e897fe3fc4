/*
 * Builds a HelperModel whose surroundings only record what it does. make() fills the options and
 * creates the model; the host factory among them keeps the setup and callbacks it is handed and
 * returns a FakeHost writing to a record the fixture also holds. A test then acts through
 * callbacks_ and reads the outcome from host_, windows_ and the model. So make() comes before
 * pairedDevice(), and the factory must have run before approve().
 */
#pragma once

// The application model against a host and windows of the test's own, with an injected wall
// clock and a short request lifetime; the host's approval asked from a pool thread as the
// host asks it. The test program makes the Qt application the model runs on.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

#include "helper/helper_model.h"
#include "platform/io_pool.h"
#include "unit/helper/event_loop.h"
#include "unit/helper/helper_test_environment.h"

namespace helper::testing {

struct FakeHost final : HostLink {
  // Kept apart from the host because the model owns the host and may destroy it. The record stays
  // readable afterwards, and its counts run on if the factory makes another host.
  struct Shared {
    int starts = 0, stops = 0, cancels = 0;
    std::vector<tunnel::PairingInvitation> invitations;
    // The host never answers these itself. A test calls one with a code, or with an empty
    // optional, when it wants the publishing to end.
    std::vector<std::function<void(std::optional<tunnel::PairingCode>)>> codeRequests;
  };
  explicit FakeHost(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  void setLog(std::function<void(const std::string&)>) override {}
  void start() override { ++shared->starts; }
  void stop() override { ++shared->stops; }
  tunnel::PairingInvitation newInvitation(double) override {
    // Each invitation has a new identity, and its 16 bytes repeat the number of earlier
    // invitations: zeros for the first, ones for the second. That tells them apart in a test.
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
  void endConnections(std::chrono::milliseconds) override {}
  std::shared_ptr<Shared> shared;
};

struct FakeWindows final : ModelWindows {
  int mainShown = 0;
  std::vector<QUuid> shown, closed;
  void showMain() override { ++mainShown; }
  void showRequest(const ConnectionRequest& request) override { shown.push_back(request.id); }
  void closeRequest(const QUuid& id) override { closed.push_back(id); }
};

class ModelFixture : public ::testing::Test {
 protected:
  // The model goes first, while the pool that runs its approvals is still working.
  void TearDown() override {
    model_.reset();
    pool_.stop();
  }

  using Adjust = std::function<void(HelperModelOptions&)>;
  HelperModel& make(Adjust adjust = {}) { return make(allowed(), std::move(adjust)); }
  HelperModel& make(CaptureChecks checks, Adjust adjust = {}) {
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
    // Runs after the defaults and before the model exists, so a test can replace any option set
    // above.
    if (adjust) adjust(options);
    model_ = std::make_unique<HelperModel>(std::move(options));
    return *model_;
  }
  // Passing false withholds only the middle of the three display permissions.
  static CaptureChecks allowed(bool xtest = true) {
    CaptureChecks checks;
    checks.isX11Session = [] { return true; };
    checks.displayAccess = [xtest] { return platform::x11::DisplayAccess{true, xtest, true}; };
    return checks;
  }
  tunnel::PairedDevice pairedDevice(const std::string& name) {
    tunnel::PairedDevice device(tunnel::DeviceIdentity().publicKeys(), name, std::nullopt, {1});
    model_->store().add(device);
    // The device was written straight to the store, so the model has to be told to read it again.
    model_->reloadDevices();
    return device;
  }
  // The approval as the host asks for it, from its own thread.
  std::future<bool> approve(const tunnel::PairedDevice& device) {
    // The coroutine runs on the pool and its result, or its exception, lands in the future,
    // leaving the test's thread free.
    return boost::asio::co_spawn(pool_.context(), callbacks_->approve(device), boost::asio::use_future);
  }
  bool answered(std::future<bool>& future) {
    // Polls with a zero wait while events are pumped. Blocking on the future would stop the very
    // loop that the model's answer may need. The result is not taken, so the caller can still call
    // get().
    return pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  }

  HelperTestEnvironment environment_;
  platform::IoPool pool_{1};
  std::atomic<double> clock_{1'700'000'000};
  std::shared_ptr<FakeHost::Shared> host_ = std::make_shared<FakeHost::Shared>();
  FakeWindows windows_;
  std::optional<HostSetup> setup_;
  std::optional<HostCallbacks> callbacks_;
  std::unique_ptr<HelperModel> model_;
};

}  // namespace helper::testing
