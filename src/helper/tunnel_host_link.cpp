/*
 * Puts a tunnel host behind the HostLink interface, so that its users need none of the tunnel's
 * own setup. Plain calls go straight through to the shared host, while the two operations that are
 * coroutines start on the shared I/O pool: ending connections blocks the caller up to a limit, and
 * publishing a code returns at once and answers through a callback. The factory at the end turns
 * setup and callbacks into the host's configuration.
 */
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include "helper/host_link.h"
#include "platform/io_pool.h"
#include "tunnel/host/tunnel_host.h"
#include "tunnel/signaling/device_platform.h"
#include "tunnel/tunnel_endpoint.h"

namespace helper {
namespace {

class TunnelHostLink final : public HostLink {
 public:
  explicit TunnelHostLink(std::shared_ptr<tunnel::TunnelHost> host) : host_(std::move(host)) {}

  void setLog(std::function<void(const std::string&)> log) override { host_->setLog(std::move(log)); }
  void start() override { host_->start(); }
  void stop() override { host_->stop(); }
  tunnel::PairingInvitation newInvitation(double lifetime) override { return host_->newInvitation(lifetime); }
  void cancelInvitation() override { host_->cancelInvitation(); }
  void endConnections(std::chrono::milliseconds limit) override {
    // A strand held up past the limit leaves its peers to their idle time-out, as before.
    auto sent = boost::asio::co_spawn(platform::IoPool::shared().context(), host_->endpoint()->cancelSessions(),
                                      boost::asio::use_future);
    // Giving up the wait cancels nothing: this future's destructor does not block, so the
    // coroutine runs on after the limit. The result is not read either, so an exception from it
    // does not reach the caller.
    sent.wait_for(limit);
  }

  void publishPairingCode(tunnel::PairingInvitation invitation,
                          std::function<void(std::optional<tunnel::PairingCode>)> done) override {
    boost::asio::co_spawn(platform::IoPool::shared().context(), publish(host_, std::move(invitation), std::move(done)),
                          boost::asio::detached);
  }

 private:
  // Static, with its arguments by value: they live in the coroutine's frame, so the host outlasts
  // a link destroyed while the request is under way.
  static boost::asio::awaitable<void> publish(std::shared_ptr<tunnel::TunnelHost> host,
                                              tunnel::PairingInvitation invitation,
                                              std::function<void(std::optional<tunnel::PairingCode>)> done) {
    std::optional<tunnel::PairingCode> code;
    try {
      code = co_await host->publishPairingCode(std::move(invitation));
    } catch (const std::exception&) {
      // Refused, unavailable or given up: the pairing window offers the link alone.
    }
    // Outside the try, so that an exception of the callback's own is not taken for a refusal.
    // After a failure the code is still empty.
    done(std::move(code));
  }

  std::shared_ptr<tunnel::TunnelHost> host_;
};

}  // namespace

HostLink::~HostLink() = default;

std::unique_ptr<HostLink> makeTunnelHost(HostSetup setup, HostCallbacks callbacks) {
  // Designated initializers follow the order in which Configuration declares its members; a new
  // one goes in at its place there.
  tunnel::TunnelHost::Configuration configuration{.identity = std::move(setup.identity),
                                                 .signalingURL = std::move(setup.signalingURL),
                                                 .name = std::move(setup.name),
                                                 .includeLoopback = setup.includeLoopback,
                                                 .platform = std::string(tunnel::DevicePlatform::mac),
                                                 .pairedDevices = std::move(callbacks.pairedDevices),
                                                 .onPaired = std::move(callbacks.onPaired),
                                                 .approve = std::move(callbacks.approve),
                                                 .checkService = std::move(callbacks.checkService),
                                                 .onConnection = std::move(callbacks.onConnection),
                                                 .onStatus = std::move(callbacks.onStatus)};
  auto host = tunnel::TunnelHost::create(std::move(configuration));
  return std::make_unique<TunnelHostLink>(std::move(host));
}

}  // namespace helper
