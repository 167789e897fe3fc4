#include <boost/asio/this_coro.hpp>

#include <array>
#include <string_view>

#include "platform/cancellation.h"
#include "tunnel/signaling/pairing_code.h"
#include "tunnel/signaling/pairing_code_error.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/signaling_client.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;

// The lookup hands out a pairing token, so it travels in the clear only on this machine.
bool acceptable(const platform::Url& url) {
  const auto scheme = url.scheme();
  if (scheme == "wss") return true;
  if (scheme != "ws") return false;
  constexpr std::array<std::string_view, 4> loopback = {"localhost", "127.0.0.1", "::1", "[::1]"};
  const auto host = url.host();
  for (const auto name : loopback) {
    if (host == name) return true;
  }
  return false;
}

asio::awaitable<PairingInvitation> lookUp(PairingCode code, platform::Url signalingURL) {
  if (!acceptable(signalingURL)) throw PairingCodeError::unavailable();
  // Named apart from the braces: GCC 12 destroys a co_await result inside an aggregate twice.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  SignalingClient::Options options;
  options.executor = executor;
  auto client = SignalingClient::make(signalingURL, DeviceIdentity(), std::move(options));
  auto ignoreMessages = [](SignalingClient::Incoming) {};
  auto ignoreClose = [](std::exception_ptr) {};
  const auto cancellation = co_await asio::this_coro::cancellation_state;
  auto cancelled = [&] { return cancellation.cancelled() != asio::cancellation_type::none; };
  // A failed connect has closed the client already; one that the caller's cancellation
  // broke off is reported as the cancellation.
  bool connected = false;
  try {
    co_await client->connect(std::move(ignoreMessages), std::move(ignoreClose));
    connected = true;
  } catch (...) {
    if (!cancelled()) throw;
  }
  if (!connected) throw platform::cancellationError();
  try {
    if (cancelled()) throw platform::cancellationError();
    auto found = co_await client->lookupPairingCode(code);
    client->close();
    co_return found;
  } catch (...) {
    client->close();
    throw;
  }
}

}  // namespace

// Not a coroutine itself, so that a temporary code may start a lookup.
asio::awaitable<PairingInvitation> PairingCode::invitation(platform::Url signalingURL) const {
  return lookUp(*this, std::move(signalingURL));
}

}  // namespace tunnel
