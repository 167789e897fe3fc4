/*
 * Turns a pairing code into its invitation over a signaling connection made for this one lookup.
 * The URL is checked before a client exists; then come connect, a cancellation check, the lookup
 * and the close. Once connected, the client is closed before the result or error reaches the
 * caller.
 */
#include <boost/asio/this_coro.hpp>

#include <array>
#include <string_view>

#include "platform/cancellation.h"
#include "tunnel/pairing_code.h"
#include "tunnel/pairing_code_error.h"
#include "tunnel/pairing_invitation.h"
#include "tunnel/signaling_client.h"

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

}  // namespace

asio::awaitable<PairingInvitation> PairingCode::invitation(const platform::Url& signalingURL) const {
  if (!acceptable(signalingURL)) throw PairingCodeError::unavailable();
  SignalingClient::Options options{co_await asio::this_coro::executor, {}};
  auto client = SignalingClient::make(signalingURL, DeviceIdentity(), std::move(options));
  auto ignoreMessages = [](SignalingClient::Incoming) {};
  auto ignoreClose = [](std::exception_ptr) {};
  // A failed connect has closed the client already.
  co_await client->connect(std::move(ignoreMessages), std::move(ignoreClose));
  try {
    const auto cancellation = co_await asio::this_coro::cancellation_state;
    // A cancellation recorded by the time connect is done stops here, before the code is looked
    // up.
    if (cancellation.cancelled() != asio::cancellation_type::none) throw platform::cancellationError();
    auto found = co_await client->lookupPairingCode(*this);
    client->close();
    co_return found;
  } catch (...) {
    client->close();
    throw;
  }
}

}  // namespace tunnel
