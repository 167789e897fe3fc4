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
#include "server/desktop/x11_desktop.h"
#include "server/screen_server.h"
#include "tunnel/tunnel_connection.h"

namespace helper {
namespace {

namespace asio = boost::asio;

using OnEnd = std::function<void(std::optional<std::string>)>;

// A stop that came first makes the failure it causes an ordinary end: the reset stream
// was asked for, and logging it would cry wolf at every disconnect button.
asio::awaitable<void> serve(std::shared_ptr<tunnel::TunnelConnection> connection, std::string display,
                            std::string name, std::shared_ptr<std::atomic<bool>> stopped, OnEnd onEnd) {
  std::exception_ptr failure;
  try {
    std::shared_ptr<server::X11Desktop> desktop = server::X11Desktop::open(display);
    auto capturer = server::DisplayCapturer::make(std::make_shared<server::X11CaptureLayer>(
        display, [](const std::string& line) { logLine("Zezudazudo Helper: " + line); }));
    auto screen = std::make_shared<server::ScreenServer>(connection, capturer, desktop, desktop, std::move(name), true,
                                                         platform::uptime);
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
  if (name.empty()) name = systemComputerName().value_or("Mac");
  return [display = std::move(display), name = std::move(name)](std::shared_ptr<tunnel::TunnelConnection> connection,
                                                                OnEnd onEnd) -> std::function<void()> {
    auto stopped = std::make_shared<std::atomic<bool>>(false);
    auto& pool = platform::IoPool::shared();
    asio::co_spawn(pool.makeStrand(), serve(connection, display, name, stopped, std::move(onEnd)), asio::detached);
    return [stopped, weak = std::weak_ptr<tunnel::TunnelConnection>(connection)] {
      stopped->store(true);
      if (auto live = weak.lock()) live->cancel();
    };
  };
}

}  // namespace helper
