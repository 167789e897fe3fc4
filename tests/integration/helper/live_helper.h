#pragma once

// The real helper model with its tunnel host, against the test signaling server on a pool
// of the test's own, and a phone of the system's own dialer that the helper has paired.
// Set the environment before start(); the windows given there outlive the helper.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include "helper/helper_model.h"
#include "platform/date.h"
#include "platform/io_pool.h"
#include "signaling-server/signaling_server.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/tunnel_connection.h"
#include "unit/helper/event_loop.h"
#include "unit/helper/helper_test_environment.h"

namespace helper::testing {

class LiveHelper {
 public:
  using Connection = std::shared_ptr<tunnel::TunnelConnection>;

  LiveHelper() {
    coreApplication();
    server_ = std::make_unique<signaling_server::Server>(pool_.context().get_executor(), signaling_server::Options{});
    environment_.set(kSignalingURLVariable, server_->url());
  }
  ~LiveHelper() {
    model_.reset();
    server_.reset();
    pool_.stop();
  }
  LiveHelper(const LiveHelper&) = delete;
  LiveHelper& operator=(const LiveHelper&) = delete;

  // Builds the model, waits until it is online and pairs the phone; false once a failure
  // has been reported.
  bool start(ModelWindows& windows) {
    HelperModelOptions options;
    options.windows = &windows;
    options.computerName = "Test computer";
    options.loginItem = {"/home/someone/build/zezudazudo-helper", "/opt/zez"};
    model_ = std::make_unique<HelperModel>(std::move(options));
    if (!pumpUntil([&] { return model_->status() == tunnel::TunnelHostStatus::online(); },
                   std::chrono::seconds(20))) {
      ADD_FAILURE() << model_->statusText();
      return false;
    }
    device_ = tunnel::PairedDevice(phone_.publicKeys(), "Phone", std::nullopt, platform::Date::now());
    model_->store().add(device_);
    model_->reloadDevices();
    return true;
  }

  // The phone asks to connect with no service, waiting up to `approvalTimeout` seconds
  // after each "waiting"; `onWaiting` runs on the dialer's thread at each.
  std::future<Connection> dial(double approvalTimeout, std::function<void()> onWaiting = {}) {
    tunnel::TunnelDialer::ConnectRequest request{
        .to = tunnel::PairedDevice(model_->store().identity().publicKeys(), "Test computer", "mac",
                                   platform::Date::now()),
        .signalingURL = *platform::Url::parse(server_->url()),
        .identity = phone_,
        .service = std::nullopt,
        .allowRelay = false,
        .relayOnly = false,
        .approvalTimeout = approvalTimeout,
        .timeout = 10,
        .onWaiting = std::move(onWaiting),
        .onAccepted = {},
        .log = {},
    };
    return boost::asio::co_spawn(pool_.context(), tunnel::TunnelDialer::connect(std::move(request)),
                                 boost::asio::use_future);
  }

  HelperTestEnvironment& environment() { return environment_; }
  platform::IoPool& pool() { return pool_; }
  HelperModel& model() { return *model_; }
  const tunnel::PairedDevice& device() const { return device_; }

 private:
  HelperTestEnvironment environment_;
  platform::IoPool pool_{2};
  std::unique_ptr<signaling_server::Server> server_;
  std::unique_ptr<HelperModel> model_;
  tunnel::DeviceIdentity phone_;
  tunnel::PairedDevice device_;
};

}  // namespace helper::testing
