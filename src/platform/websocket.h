#pragma once

// WebSocket connections (RFC 6455) over TCP or TLS, client and server side. Each message is
// sent as one frame; received messages are text or binary. Pings are answered, never sent.
// A connection confines its state to a strand of its own, so every operation may be called
// from any executor or thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace platform {

// A connection that could not be opened, failed, or ended. The text describes the cause as
// the network library words it; closeCode is the code of the peer's close frame, if one came.
class WebSocketError : public std::runtime_error {
 public:
  explicit WebSocketError(const std::string& what, std::optional<std::uint16_t> closeCode = std::nullopt)
      : std::runtime_error(what), closeCode_(closeCode) {}
  std::optional<std::uint16_t> closeCode() const { return closeCode_; }

 private:
  std::optional<std::uint16_t> closeCode_;
};

struct WebSocketMessage {
  std::string data;
  bool binary = false;
};

namespace websocket_close {
inline constexpr std::uint16_t normal = 1000;
inline constexpr std::uint16_t goingAway = 1001;
inline constexpr std::uint16_t policyViolation = 1008;
inline constexpr std::uint16_t tooBig = 1009;
}  // namespace websocket_close

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // The next message. Throws WebSocketError when the connection ends, also after a close
  // frame, and for a message larger than the connection's limit (which closes it with 1009).
  virtual boost::asio::awaitable<WebSocketMessage> receive() = 0;
  // Sends one message as one frame; messages from concurrent callers go out one after another
  // in the order they were given. Throws WebSocketError when the connection cannot send.
  virtual boost::asio::awaitable<void> send(WebSocketMessage message) = 0;
  // Sends a close frame with `code` after the messages already given, then ends the
  // connection. Returns at once; only the first call has an effect.
  virtual void close(std::uint16_t code) = 0;
  // Ends the connection now, without a closing handshake, and drops what waits to be sent:
  // for a peer that does not read, whose close would wait behind frames that never leave, or
  // one whose descriptor is needed more than its goodbye. Pending and later calls fail.
  virtual void abort() = 0;

  // The peer's numeric address as text ("127.0.0.1", "::1").
  virtual std::string remoteAddress() const = 0;
};

struct WebSocketClientOptions {
  // Limits resolving, connecting, the TLS handshake and the WebSocket handshake together.
  std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(15);
  std::size_t maxMessageSize = 65536;
  // For wss: a PEM file of certificates trusted in addition to the system's trust store.
  std::optional<std::string> extraCertificateAuthorities;
};

// Opens a client connection to a ws or wss URL. Server certificates are verified against
// the system's trust store (and the extra authorities) and the URL's host. Throws
// WebSocketError for a URL that is not ws or wss, a time-out, and every failure on the way.
boost::asio::awaitable<std::shared_ptr<WebSocket>> connectWebSocket(boost::asio::any_io_executor executor,
                                                                    std::string url,
                                                                    WebSocketClientOptions options = {});

struct WebSocketServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;
  // PEM files; when set, the server speaks TLS (wss).
  std::optional<std::string> certificateChain;
  std::optional<std::string> privateKey;
  std::size_t maxMessageSize = 65536;
  // Limits the TLS and WebSocket handshakes of each new connection.
  std::chrono::steady_clock::duration openTimeout = std::chrono::seconds(15);
  // Called when a connection cannot be accepted for want of descriptors, on no particular
  // thread, so that the owner can close connections it values least. The listener then
  // ends the handshakes that have taken a second or more and tries again 0.1 s later.
  std::function<void()> onDescriptorsShort;
};

// Accepts WebSocket connections until stopped. Connections whose handshake fails are dropped.
class WebSocketListener {
 public:
  using Handler = std::function<void(std::shared_ptr<WebSocket>)>;

  // Binds and listens at once; throws WebSocketError when that fails. `onConnection` is called
  // for each connection after its handshake, on no particular thread.
  static std::shared_ptr<WebSocketListener> start(boost::asio::any_io_executor executor,
                                                  const WebSocketServerOptions& options, Handler onConnection);
  virtual ~WebSocketListener() = default;

  virtual std::uint16_t port() const = 0;
  // Stops accepting; connections already handed out are not touched.
  virtual void stop() = 0;
};

}  // namespace platform
