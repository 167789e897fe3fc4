#include "helper/capture_permissions.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <memory>
#include <thread>

#include "helper/once_flag.h"
#include "platform/clocks.h"
#include "platform/desktop/desktop_settings.h"
#include "platform/one_shot.h"
#include "platform/url.h"
#include "tunnel/signaling/tunnel_service.h"

namespace helper {
namespace {

namespace asio = boost::asio;
using platform::x11::DisplayAccess;

DisplayAccess accessOrNone(const std::function<DisplayAccess()>& check) {
  try {
    return check();
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

asio::awaitable<std::optional<std::string>> CapturePermissions::refusalReason(Checks checks) {
  const std::string needsScreenRecording(tunnel::TunnelService::Unavailable::needsScreenRecording);
  if (!checks.isX11Session()) co_return needsScreenRecording;

  auto [waiter, resolver] = platform::makeOneShot<std::optional<DisplayAccess>>();
  auto once = std::make_shared<OnceFlag>();
  // Neither side of the race is cancelled: a display that answers late finishes its check
  // on this thread and the answer is dropped; a timer that loses runs out and does nothing.
  std::thread([once, resolver, check = std::move(checks.displayAccess)] {
    const DisplayAccess access = accessOrNone(check);
    if (once->claim()) resolver.resolve(access);
  }).detach();
  const auto executor = co_await asio::this_coro::executor;
  auto timer = std::make_shared<asio::steady_timer>(executor, platform::seconds(checks.probeLimit));
  timer->async_wait([once, resolver, timer](const boost::system::error_code&) {
    if (once->claim()) resolver.resolve(std::nullopt);
  });
  const std::optional<DisplayAccess> access = co_await waiter.wait();

  if (!access || !access->opens) co_return needsScreenRecording;
  if (!access->hasXTest) co_return std::string(tunnel::TunnelService::Unavailable::needsAccessibility);
  if (!access->captures) co_return needsScreenRecording;
  co_return std::nullopt;
}

bool CapturePermissions::screenRecordingAllowed(const Checks& checks) {
  if (!checks.isX11Session()) return false;
  const DisplayAccess access = accessOrNone(checks.displayAccess);
  return access.opens && access.captures;
}

bool CapturePermissions::inputControlAllowed(const Checks& checks) {
  const DisplayAccess access = accessOrNone(checks.displayAccess);
  return access.opens && access.hasXTest;
}

void CapturePermissions::openSettings(const std::string& address) {
  if (!platform::Url::parse(address)) return;
  // Only sharing has a panel on Linux desktops; X11 has no privacy lists to open.
  if (address.find("Sharing-Settings") != std::string::npos) platform::openDesktopSettings("sharing");
}

}  // namespace helper
