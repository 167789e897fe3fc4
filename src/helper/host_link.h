#pragma once

// The application model's view of the tunnel host: the few operations it calls and the
// callbacks it hands over, so that the model can run against a host of the tests' own.
// The real one wraps tunnel::TunnelHost.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/url.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/paired_device.h"
#include "tunnel/signaling/pairing_code.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/host/tunnel_host_status.h"

namespace tunnel {
class TunnelConnection;
}

namespace helper {

struct HostCallbacks {
  std::function<std::vector<tunnel::PairedDevice>()> pairedDevices;
  // True once the device is stored; false refuses the pairing (tunnel::TunnelHost::OnPaired).
  std::function<bool(const tunnel::PairedDevice&)> onPaired;
  std::function<boost::asio::awaitable<bool>(tunnel::PairedDevice)> approve;
  std::function<boost::asio::awaitable<std::optional<std::string>>(std::optional<std::string>)> checkService;
  std::function<void(std::shared_ptr<tunnel::TunnelConnection>, const tunnel::PairedDevice&)> onConnection;
  std::function<void(const tunnel::TunnelHostStatus&)> onStatus;
};

struct HostSetup {
  tunnel::DeviceIdentity identity;
  platform::Url signalingURL;
  std::string name;
  bool includeLoopback = false;
};

class HostLink {
 public:
  virtual ~HostLink();

  virtual void setLog(std::function<void(const std::string&)> log) = 0;
  virtual void start() = 0;
  virtual void stop() = 0;
  virtual tunnel::PairingInvitation newInvitation(double lifetime) = 0;
  // The code, or none when registering failed or was given up; `done` comes once, on any
  // thread. Cancelling is the caller's business: it drops late answers.
  virtual void publishPairingCode(tunnel::PairingInvitation invitation,
                                  std::function<void(std::optional<tunnel::PairingCode>)> done) = 0;
  virtual void cancelInvitation() = 0;
  // Resets every tunnel connection, so that each controller sees the end at once, and
  // returns once the resets have left, or after `limit`: the process is about to end.
  virtual void endConnections(std::chrono::milliseconds limit) = 0;
};

// Makes the host, which opens its UDP socket at once; throws its error when it cannot.
using HostFactory = std::function<std::unique_ptr<HostLink>(HostSetup, HostCallbacks)>;

// The tunnel host on the process's shared pool: port 0, relay refused, platform "mac".
std::unique_ptr<HostLink> makeTunnelHost(HostSetup setup, HostCallbacks callbacks);

}  // namespace helper
