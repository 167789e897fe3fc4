// tunnel-host: this computer's side of the road, for tests and local runs. A TunnelHost
// with the identity and paired devices kept in a home folder, that answers every offer as
// told and echoes every connection's bytes back.
//
//   tunnel-host --home DIR --signal URL [--name NAME] [--port N]
//               [--approve accept|decline|never] [--refuse-capture]
//
// DIR/identity holds the device identity (made at the first run) and
// DIR/paired-devices.json the paired controllers. Each time the host comes online it makes
// a new invitation, writes its link to DIR/invitation.txt, registers a pairing code for it
// and writes the code to DIR/code.txt. --approve never leaves every question unanswered
// (the host declines after 60 s); --refuse-capture fails the service check of "capture"
// as a missing screen-recording permission would. The host's and its endpoint's log lines
// go to standard output. SIGINT and SIGTERM stop it.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <sstream>
#include <vector>

#include "platform/io_pool.h"
#include "command_line/command_line.h"
#include "road/console.h"
#include "road/home_files.h"
#include "tunnel/host/tunnel_host.h"
#include "tunnel/signaling/paired_device.h"
#include "tunnel/signaling/pairing_code.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/tunnel_service.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using road::say;
using tunnel::PairedDevice;
using tunnel::TunnelHost;

constexpr double kInvitationLifetime = 600;
constexpr std::size_t kEchoChunk = 262144;

// The paired controllers, as the host asks for them from any thread, and their file.
class DeviceStore {
 public:
  explicit DeviceStore(fs::path file) : file_(std::move(file)) {
    std::error_code error;
    if (!fs::exists(file_, error)) return;
    devices_ = nlohmann::json::parse(road::readFile(file_)).get<std::vector<PairedDevice>>();
  }
  std::vector<PairedDevice> all() const {
    std::lock_guard lock(mutex_);
    return devices_;
  }
  // A device that pairs again replaces its old record. The list changes once it is in the
  // file; throws when it cannot get there.
  void add(const PairedDevice& device) {
    // Only the host's receive loop adds, one pairing at a time.
    auto next = all();
    std::erase_if(next, [&](const PairedDevice& old) { return old.deviceID == device.deviceID; });
    next.push_back(device);
    road::writeFileAtomically(file_, nlohmann::json(next).dump(2));
    std::lock_guard lock(mutex_);
    devices_ = std::move(next);
  }

 private:
  const fs::path file_;
  mutable std::mutex mutex_;
  std::vector<PairedDevice> devices_;
};

asio::awaitable<void> echo(std::shared_ptr<tunnel::TunnelConnection> connection, std::string name) {
  std::uint64_t total = 0;
  try {
    for (;;) {
      auto bytes = co_await connection->read(kEchoChunk);
      if (bytes.empty()) break;
      total += bytes.size();
      co_await connection->write(std::move(bytes));
    }
    connection->close();
    say("Echoed " + std::to_string(total) + " bytes for " + name);
  } catch (const std::exception& error) {
    connection->cancel();
    say("Echo for " + name + " ended after " + std::to_string(total) + " bytes: " + error.what());
  }
}

asio::awaitable<bool> neverAnswer() {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);
  co_return false;
}

asio::awaitable<void> publishCode(std::shared_ptr<TunnelHost> host, tunnel::PairingInvitation invitation,
                                  fs::path file) {
  try {
    const auto code = co_await host->publishPairingCode(invitation);
    road::writeFileAtomically(file, code.digits() + "\n");
    say("Pairing code " + code.formatted() + " written to " + file.string());
  } catch (const std::exception& error) {
    say(std::string("No pairing code: ") + error.what());
  }
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"This computer's side of the road: a tunnel host that answers offers as told and echoes the\n"
               "bytes of every connection.",
               "tunnel-host"};
  command_line::addVersion(app, "tunnel-host");
  std::string homeText;
  std::string signalingText;
  std::string name = "Road computer";
  std::uint16_t port = 0;
  std::string approval = "accept";
  bool refuseCapture = false;
  app.add_option("--home", homeText, "the folder of the identity, the paired devices and the invitation")->required();
  app.add_option("--signal", signalingText, "the signaling server")->required()->check(command_line::url());
  app.add_option("--name", name, "this computer's name, as controllers show it")->capture_default_str();
  app.add_option("--port", port, "the UDP port of the tunnels; 0: any free port")->capture_default_str();
  app.add_option("--approve", approval, "how offers are answered: accept, decline, or never (no answer)")
      ->check(CLI::IsMember({"accept", "decline", "never"}))
      ->capture_default_str();
  app.add_flag("--refuse-capture", refuseCapture, "fails the service check of \"capture\"");
  if (const auto status = command_line::parse(app, argc, argv)) return *status;
  const fs::path home = homeText;
  const auto signalingURL = platform::Url::parse(signalingText);

  std::shared_ptr<TunnelHost> host;
  try {
    fs::create_directories(home);
    fs::permissions(home, fs::perms::owner_all, fs::perm_options::replace);
    const auto identity = road::loadOrCreateIdentity(home / "identity");
    auto store = std::make_shared<DeviceStore>(home / "paired-devices.json");
    say("Device ID " + identity.deviceID());

    TunnelHost::Approve approve = [approval](PairedDevice) -> asio::awaitable<bool> {
      if (approval == "never") co_return co_await neverAnswer();
      co_return approval == "accept";
    };
    TunnelHost::CheckService checkService =
        [refuseCapture](std::optional<std::string> service) -> asio::awaitable<std::optional<std::string>> {
      if (refuseCapture && service == tunnel::TunnelService::capture) {
        co_return std::string(tunnel::TunnelService::Unavailable::needsScreenRecording);
      }
      co_return std::nullopt;
    };
    auto& context = platform::IoPool::shared().context();
    // The status handler runs before create() has returned the host to this function.
    auto weakHost = std::make_shared<std::weak_ptr<TunnelHost>>();
    TunnelHost::Configuration configuration{
        .identity = identity,
        .signalingURL = *signalingURL,
        .name = name,
        .port = port,
        .includeLoopback = true,
        .platform = "mac",
        .pairedDevices = [store] { return store->all(); },
        .onPaired =
            [store](const PairedDevice& device) {
              try {
                store->add(device);
                return true;
              } catch (const std::exception& error) {
                say(std::string("The paired devices were not saved: ") + error.what());
                return false;
              }
            },
        .approve = std::move(approve),
        .checkService = std::move(checkService),
        .onConnection =
            [&context](std::shared_ptr<tunnel::TunnelConnection> connection, const PairedDevice& device) {
              say("Echoing the connection of " + device.name + " (" + connection->service().value_or("no service") +
                  ")");
              asio::co_spawn(context, echo(std::move(connection), device.name), asio::detached);
            },
        .onStatus =
            [weakHost, home, &context](const TunnelHost::Status& status) {
              std::ostringstream text;
              text << "Status: " << status;
              say(text.str());
              if (status.kind != TunnelHost::Status::Case::online) return;
              const auto current = weakHost->lock();
              if (!current) return;
              const auto invitation = current->newInvitation(kInvitationLifetime);
              try {
                road::writeFileAtomically(home / "invitation.txt", invitation.link().text() + "\n");
                say("Invitation link written to " + (home / "invitation.txt").string());
              } catch (const std::exception& error) {
                say(std::string("No invitation link: ") + error.what());
              }
              asio::co_spawn(context, publishCode(current, invitation, home / "code.txt"), asio::detached);
            }};
    host = TunnelHost::create(std::move(configuration));
    *weakHost = host;
    host->setLog(say);
    host->endpoint()->setLog(say);
    say("Listening for tunnels on UDP port " + std::to_string(host->endpoint()->localPort()));
    host->start();
  } catch (const std::exception& error) {
    say(std::string("tunnel-host: ") + error.what());
    return 1;
  }

  std::promise<int> stopped;
  asio::signal_set signals(platform::IoPool::shared().context(), SIGINT, SIGTERM);
  signals.async_wait([&](const boost::system::error_code&, int signal) { stopped.set_value(signal); });
  const int signal = stopped.get_future().get();
  host->stop();
  say("Stopped by signal " + std::to_string(signal));
  return 0;
}
