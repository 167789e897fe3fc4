#pragma once

// A tunnel host logged in to the test signaling server on loopback, with a wall clock the
// test moves by hand, a list of paired devices the test edits, and scripted controllers.
// Everything the host reports is recorded with the moment it came.

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io_pool.h"
#include "platform/uuid.h"
#include "signaling-server/signaling_server.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "tunnel/host/tunnel_host.h"
#include "tunnel/signaling/paired_device.h"
#include "tunnel/tunnel_connection.h"
#include "unit/tunnel/host/scripted_controller.h"

namespace testing_support {

class HostTest : public ::testing::Test {
 protected:
  using Steady = std::chrono::steady_clock;
  using Status = tunnel::TunnelHost::Status;
  template <typename T>
  struct Timed {
    double at;  // seconds since the test began
    T value;
  };

  void TearDown() override {
    if (host_) {
      host_->stop();
      // stop() closes what the host's tasks wait on, and they end on the pool; one still
      // suspended when the pool stops would hold the host and its client for good.
      waitUntil([&] { return host_.use_count() == 1; }, std::chrono::seconds(10));
    }
    controllers_.clear();
    // Nothing of the host may run once the recorders below are gone.
    pool_.stop();
  }

  std::unique_ptr<signaling_server::Server> startServer(std::uint16_t port = 0, std::uint16_t udpPort = 0) {
    signaling_server::Options options;
    options.port = port;
    options.udpPort = udpPort;
    options.logEveryEvent = true;  // the tests count the lines
    options.log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      serverLog_.push_back(line);
    };
    return std::make_unique<signaling_server::Server>(pool_.context().get_executor(), options);
  }
  platform::Url urlOf(const signaling_server::Server& server) const { return *platform::Url::parse(server.url()); }

  // A host on `url` with the fixture's recorders; approve_ and checkService_ are taken as
  // they are now.
  std::shared_ptr<tunnel::TunnelHost> makeHost(const platform::Url& url, bool acceptsRelay = false) {
    tunnel::TunnelHost::Approve approve;
    if (approve_) approve = [this](tunnel::PairedDevice device) { return approve_(std::move(device)); };
    tunnel::TunnelHost::CheckService checkService;
    if (checkService_) {
      checkService = [this](std::optional<std::string> service) { return checkService_(std::move(service)); };
    }
    host_ = tunnel::TunnelHost::create(
        {.identity = hostIdentity_,
         .signalingURL = url,
         .name = "Test Mac",
         .includeLoopback = true,
         .acceptsRelay = acceptsRelay,
         .platform = "mac",
         .pairedDevices =
             [this] {
               std::lock_guard lock(mutex_);
               return devices_;
             },
         .onPaired =
             [this](const tunnel::PairedDevice& device) {
               std::function<bool(const tunnel::PairedDevice&)> store;
               {
                 std::lock_guard lock(mutex_);
                 pairedNotices_.push_back(device);
                 store = storePairing_;
               }
               return !store || store(device);
             },
         .approve = std::move(approve),
         .checkService = std::move(checkService),
         .onConnection =
             [this](std::shared_ptr<tunnel::TunnelConnection> connection, const tunnel::PairedDevice& device) {
               std::lock_guard lock(mutex_);
               connections_.push_back({std::move(connection), device});
             },
         .onStatus =
             [this](const Status& status) {
               std::lock_guard lock(mutex_);
               statuses_.push_back({elapsed(), status});
             }},
        {&pool_.context(), clock_.clock(), {}, retryStep_});
    host_->setLog([this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back({elapsed(), line});
    });
    return host_;
  }
  // Makes the host on a fresh server and waits until it is online.
  void startOnline() {
    if (!server_) server_ = startServer();
    makeHost(urlOf(*server_));
    host_->start();
    ASSERT_TRUE(waitForStatus(Status::online()));
  }

  // A controller logged in to the fixture's server; `paired` adds it to the host's devices.
  ScriptedController& controller(bool paired, const std::string& name = "Test Phone") {
    auto made = std::make_unique<ScriptedController>(pool_, urlOf(*server_), tunnel::DeviceIdentity(),
                                                     hostIdentity_.publicKeys());
    if (paired) addDevice(made->identity().publicKeys(), name);
    controllers_.push_back(std::move(made));
    return *controllers_.back();
  }
  void addDevice(const tunnel::PeerKeys& keys, const std::string& name) {
    std::lock_guard lock(mutex_);
    devices_.emplace_back(keys, name, std::nullopt, platform::Date::fromSecondsSince1970(clock_.now()));
  }
  void removeDevices() {
    std::lock_guard lock(mutex_);
    devices_.clear();
  }

  // A message from `from` to the host, written now by the fixture's clock.
  tunnel::TunnelMessage message(tunnel::TunnelMessage::Kind kind, const ScriptedController& from) const {
    tunnel::TunnelMessage made;
    made.kind = kind;
    made.from = from.deviceID();
    made.to = hostIdentity_.deviceID();
    made.time = clock_.now();
    made.id = platform::randomUUID();
    if (kind == tunnel::TunnelMessage::Kind::offer) made.candidates = std::vector<tunnel::Candidate>{};
    return made;
  }
  // A pairing request with a token that matches no invitation, carrying the sender's keys
  // as an unpaired device must: always answered, "refused".
  tunnel::TunnelMessage probe(const ScriptedController& from) const {
    auto made = message(tunnel::TunnelMessage::Kind::pair, from);
    made.token = "AAAA";
    made.keys = from.identity().publicKeys();
    return made;
  }
  // The host left the last message with `id` unanswered: a probe sent after it is answered,
  // and no reply with `id` beyond the `earlier` ones came before that answer or shortly
  // after it.
  void expectNoReply(ScriptedController& controller, const std::string& id, std::size_t earlier = 0) {
    const auto check = probe(controller);
    controller.send(check);
    ASSERT_EQ(controller.waitForReplies(check.id).size(), 1u) << "the probe went unanswered";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(controller.repliesTo(id).size(), earlier) << "the host answered " << id;
  }

  bool waitForStatus(const Status& status, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return waitUntil([&] { return countStatus(status) > 0; }, limit);
  }
  std::size_t countStatus(const Status& status) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& entry : statuses_) count += entry.value == status ? 1 : 0;
    return count;
  }
  std::vector<Timed<Status>> statuses() const {
    std::lock_guard lock(mutex_);
    return statuses_;
  }
  std::vector<Timed<std::string>> logLines(const std::string& prefix = {}) const {
    std::lock_guard lock(mutex_);
    std::vector<Timed<std::string>> found;
    for (const auto& line : log_) {
      if (line.value.rfind(prefix, 0) == 0) found.push_back(line);
    }
    return found;
  }
  bool serverLogged(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    for (const auto& line : serverLog_) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  std::vector<tunnel::PairedDevice> pairedNotices() const {
    std::lock_guard lock(mutex_);
    return pairedNotices_;
  }
  struct Accepted {
    std::shared_ptr<tunnel::TunnelConnection> connection;
    tunnel::PairedDevice device;
  };
  std::vector<Accepted> connections() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // A TCP port on 127.0.0.1 where nothing listens.
  static std::uint16_t unusedPort() {
    boost::asio::io_context context;
    boost::asio::ip::tcp::acceptor acceptor(context, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
  }

  double elapsed() const { return std::chrono::duration<double>(Steady::now() - start_).count(); }

  const Steady::time_point start_ = Steady::now();
  platform::IoPool pool_{4};
  ManualClock clock_;
  tunnel::DeviceIdentity hostIdentity_;
  tunnel::TunnelHost::Approve approve_;
  tunnel::TunnelHost::CheckService checkService_;
  // Whether the owner keeps a pairing (always when empty); set under mutex_, called outside.
  std::function<bool(const tunnel::PairedDevice&)> storePairing_;
  double retryStep_ = 1;  // seconds per step of the reconnect waits

  mutable std::mutex mutex_;
  std::vector<tunnel::PairedDevice> devices_;
  std::vector<tunnel::PairedDevice> pairedNotices_;
  std::vector<Accepted> connections_;
  std::vector<Timed<Status>> statuses_;
  std::vector<Timed<std::string>> log_;
  std::vector<std::string> serverLog_;

  std::unique_ptr<signaling_server::Server> server_;
  std::shared_ptr<tunnel::TunnelHost> host_;
  std::vector<std::unique_ptr<ScriptedController>> controllers_;
};

}  // namespace testing_support
