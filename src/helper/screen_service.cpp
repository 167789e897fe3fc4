#include "helper/screen_service.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "helper/computer_name.h"
#include "helper/helper_log.h"
#include "platform/clocks.h"
#include "platform/exception_text.h"
#include "platform/io_pool.h"
#include "server/capture/display_capturer.h"
#include "server/capture/x11_capture_layer.h"
#include "server/deferred_desktop.h"
#include "server/desktop/x11_desktop.h"
#include "server/screen_server.h"
#include "server/session_places.h"
#include "tunnel/tunnel_connection.h"

namespace helper {
namespace {

namespace asio = boost::asio;

using OnEnd = std::function<void(std::optional<std::string>)>;

// Each session captures and encodes the whole screen: a controller that opens session after
// session would take the machine, while a few at once cover a device's windows.
constexpr int kSessionsPerDevice = 3;

std::string refusal() {
  return "This computer serves at most " + std::to_string(kSessionsPerDevice) +
         " high-performance sessions of one device at once";
}

// A place among the device's sessions, then the desktop. The refusal reaches the controller
// as the server's reason, before the connection is cancelled.
asio::awaitable<server::ScreenServer::Admission> admit(std::shared_ptr<server::SessionPlaces> places,
                                                      std::string device,
                                                      std::shared_ptr<server::DeferredDesktop> desktop,
                                                      std::string display) {
  auto place = places->take(device);
  if (!place) co_return server::ScreenServer::Admission{nullptr, refusal()};
  // Named locals: GCC 12 destroys some temporaries of a co_await expression twice.
  auto open = [display] { return std::shared_ptr<server::X11Desktop>(server::X11Desktop::open(display)); };
  auto opening = desktop->open(std::move(open));
  co_await std::move(opening);
  co_return server::ScreenServer::Admission{std::move(place), {}};
}

// A stop that came first makes the failure it causes an ordinary end: the reset stream
// was asked for, and logging it would cry wolf at every disconnect button.
asio::awaitable<void> serve(std::shared_ptr<tunnel::TunnelConnection> connection, std::string display,
                            std::string name, std::shared_ptr<server::SessionPlaces> places,
                            std::shared_ptr<std::atomic<bool>> stopped, OnEnd onEnd) {
  std::exception_ptr failure;
  try {
    auto desktop = std::make_shared<server::DeferredDesktop>();
    auto capturer = server::DisplayCapturer::make(std::make_shared<server::X11CaptureLayer>(
        display, [](const std::string& line) { logLine("Zezudazudo Helper: " + line); }));
    auto screen = std::make_shared<server::ScreenServer>(connection, capturer, desktop, desktop, std::move(name), true,
                                                         platform::uptime);
    const auto& key = connection->peerKey();
    std::string device(key.begin(), key.end());
    screen->setAdmission([places, device, desktop, display] { return admit(places, device, desktop, display); },
                         [places, device] { return places->available(device) ? std::string() : refusal(); });
    co_await screen->run();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure && !stopped->load()) {
    onEnd(platform::exceptionText(failure));
  } else {
    onEnd(std::nullopt);
  }
}

}  // namespace

ScreenService makeScreenService(std::string display, std::string name) {
  if (name.empty()) name = computerName();
  auto places = std::make_shared<server::SessionPlaces>(kSessionsPerDevice);
  return [display = std::move(display), name = std::move(name), places](
             std::shared_ptr<tunnel::TunnelConnection> connection, OnEnd onEnd) -> std::function<void()> {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto& pool = platform::IoPool::shared();
    asio::co_spawn(pool.makeStrand(), serve(connection, display, name, places, stopped, std::move(onEnd)),
                   asio::detached);
    return [stopped, weak = std::weak_ptr<tunnel::TunnelConnection>(connection)] {
      stopped->store(true);
      if (auto live = weak.lock()) live->cancel();
    };
  };
}

}  // namespace helper
