#include "helper/display_check.h"

#include <cstdlib>
#include <future>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/x11/xcb_connection.h"

namespace helper {

std::optional<std::string> displayToCheck() {
  const char* platform = std::getenv("QT_QPA_PLATFORM");
  if (platform && *platform && std::string_view(platform).substr(0, 3) != "xcb") return std::nullopt;
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return std::nullopt;
  return std::string(display);
}

std::optional<std::string> unreachableDisplayReason(const std::string& display, std::chrono::milliseconds limit) {
  // xcb offers no time limit on its connection set-up, so it runs on a thread of its own
  // that is left behind when the display never answers.
  std::packaged_task<std::optional<std::string>()> check([display]() -> std::optional<std::string> {
    try {
      platform::x11::XcbConnection::open(display);
      return std::nullopt;
    } catch (const platform::x11::XcbError& error) {
      return error.what();
    }
  });
  auto answer = check.get_future();
  std::thread(std::move(check)).detach();
  if (answer.wait_for(limit) != std::future_status::ready) {
    std::ostringstream text;
    text << "the X display " << display << " did not answer within " << std::chrono::duration<double>(limit).count()
         << " seconds";
    return text.str();
  }
  return answer.get();
}

}  // namespace helper
