#pragma once

// One authenticated WebSocket session with the signaling server on behalf of one device
// identity: the login (challenge, signed hello, welcome), the receive loop that hands
// forwarded messages to a handler, and the request exchanges matched by a reference text.
// A client serves one connection only; reconnecting means a new client. It must be owned
// by a shared_ptr (make() gives one): its receive loop and request tasks keep it alive.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/one_shot.h"
#include "platform/url.h"
#include "platform/websocket.h"
#include "tunnel/device_identity.h"
#include "tunnel/relay_ticket.h"
#include "tunnel/signaling/envelope.h"
#include "tunnel/signaling/pairing_code.h"
#include "tunnel/signaling/pairing_invitation.h"
#include "tunnel/signaling/signed_body.h"
#include "tunnel/signaling/tunnel_message.h"
#include "tunnel/signaling/udp_service.h"

namespace tunnel {

class SignalingClient : public std::enable_shared_from_this<SignalingClient> {
 public:
  // The login label: every hello signature covers it before the server's nonce.
  static constexpr std::string_view loginContext = "zezudazudo-signal-v1:";
  static constexpr double kOfflineNoticeLifetime = 10;
  static constexpr double kRelayTimeout = 5;
  static constexpr double kPairingTimeout = 5;

  struct Incoming {
    std::string from;  // the sender's device ID as the server states it
    SignedBody body;   // not verified
  };
  using MessageHandler = std::function<void(Incoming)>;
  // Null when the client was closed with close(); else the error that ended the connection.
  using CloseHandler = std::function<void(std::exception_ptr)>;

  struct Options {
    // Where the receive loop and the request tasks run (on a strand of their own).
    boost::asio::any_io_executor executor;
    // 15 s to open, 64 KiB messages; tests add their own certificate authority here.
    platform::WebSocketClientOptions webSocket;
  };

  // Runs its tasks on the process's shared pool.
  static std::shared_ptr<SignalingClient> make(platform::Url url, DeviceIdentity identity);
  static std::shared_ptr<SignalingClient> make(platform::Url url, DeviceIdentity identity, Options options);
  SignalingClient(platform::Url url, DeviceIdentity identity, Options options);
  // Sends a close frame with 1001 (going away) if the connection is still open; fails no
  // waiter and calls no handler.
  ~SignalingClient();
  SignalingClient(const SignalingClient&) = delete;
  SignalingClient& operator=(const SignalingClient&) = delete;

  // Opens the socket, logs in and starts the receive loop; the server's UDP service. Call
  // once, before any request. A failure closes the client and is thrown as a TunnelError
  // (other errors as signaling with their text); it is reported only by that throw, never
  // also to the close handler, so that a caller reacts to one failed attempt once.
  boost::asio::awaitable<UDPService> connect(MessageHandler handler, CloseHandler onClose);
  // Ends the client: a close frame with 1000, pending relay and pairing requests fail with
  // TunnelError::closed, the close handler is told once. Any thread, any number of times.
  void close();

  // Signs and forwards `message`. With `onOffline`, that callback runs once (on the receive
  // loop) if the server reports the addressee offline within 10 s.
  // Operations take their arguments by value: they run after the call has returned.
  boost::asio::awaitable<void> send(TunnelMessage message, std::function<void()> onOffline = {});
  // A relay ticket, or TunnelError::timedOut 5 s after the request went out. Cancelling the
  // caller does not end the wait early.
  boost::asio::awaitable<RelayTicket> requestRelay();
  // The numeric code the server assigned; PairingCodeError::unavailable when none came
  // within 5 s or it does not read as a code. Cancelling the caller ends it at once.
  boost::asio::awaitable<PairingCode> registerPairingCode(PairingInvitation invitation);
  // The invitation registered under `code`, with this client's URL as its signaling URL.
  boost::asio::awaitable<PairingInvitation> lookupPairingCode(PairingCode code);
  // Withdraws the code of `invitation`; no reply is awaited.
  boost::asio::awaitable<void> revokePairingCode(PairingInvitation invitation);

  const platform::Url& url() const { return url_; }
  std::optional<UDPService> udp() const;

 private:
  using RelayWaiter = platform::OneShotResolver<RelayTicket>;
  using PairingWaiter = platform::OneShotResolver<Envelope>;
  struct OfflineWaiter {
    std::uint64_t generation = 0;
    std::function<void()> callback;
  };

  std::shared_ptr<platform::WebSocket> socket() const;
  boost::asio::awaitable<void> sendEnvelope(const Envelope& envelope);
  boost::asio::awaitable<Envelope> receiveEnvelope(platform::WebSocket& socket);
  boost::asio::awaitable<UDPService> logIn();
  boost::asio::awaitable<void> receiveLoop();
  // Returns false when the loop must end.
  bool dispatch(const Envelope& envelope);
  void connectionEnded(std::exception_ptr error);
  // Ends the client; `report` says whether the close handler is told.
  void shutDown(bool report);
  boost::asio::awaitable<Envelope> pairingRequest(Envelope envelope);
  // Removes the waiter under `ref`, if any, for its one completion.
  template <typename Waiter>
  std::optional<Waiter> take(std::map<std::string, Waiter>& waiters, const std::string& ref);
  std::optional<RelayWaiter> takeRelayWaiter(const std::string& ref);
  std::optional<PairingWaiter> takePairingWaiter(const std::string& ref);
  void sleepThen(double seconds, std::function<void()> then);

  const platform::Url url_;
  const DeviceIdentity identity_;
  const Options options_;
  const boost::asio::any_io_executor strand_;

  mutable std::mutex mutex_;
  std::shared_ptr<platform::WebSocket> socket_;
  std::map<std::string, RelayWaiter> relayWaiters_;
  std::map<std::string, PairingWaiter> pairingWaiters_;
  std::map<std::string, OfflineWaiter> offlineWaiters_;
  std::uint64_t offlineGeneration_ = 0;
  MessageHandler messageHandler_;
  CloseHandler closeHandler_;
  std::optional<UDPService> udp_;
  bool closed_ = false;
};

}  // namespace tunnel
