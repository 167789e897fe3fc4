// The only translation unit that instantiates Beast's WebSocket stream, once, over the
// transport that carries TCP and TLS alike, for both roles. It is still the costliest unit to
// compile, so nothing else includes Beast.

#include "platform/websocket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>

#include "platform/one_shot.h"
#include "platform/websocket_transport.h"
#include "platform/websocket_url.h"

namespace platform {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// A strand, held type-erased: Beast's streams want an any_io_executor.
using Executor = asio::any_io_executor;

constexpr auto tuple = asio::as_tuple(use_awaitable);

// Foundation's wording for an open that ran out of time, which callers show as it stands.
constexpr const char* kTimedOutText = "The request timed out.";

std::string describe(const boost::system::error_code& ec) {
  if (ec == ws::error::closed) return "The connection was closed by the server";
  return ec.message();
}

class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  // TLS when `tls` is given: the context the stream refers to, kept alive with the connection.
  BeastWebSocket(Executor strand, std::shared_ptr<ssl::context> tls, tcp::socket socket)
      : tls_(std::move(tls)), strand_(strand), ws_(std::move(socket), tls_.get()), openTimer_(strand), resolver_(strand) {}

  ws::stream<WebSocketTransport>& stream() { return ws_; }
  Executor strand() const { return strand_; }

  void setRemoteAddress(std::string address) { remote_ = std::move(address); }
  std::string remoteAddress() const override { return remote_; }

  // Sets what both roles share once the handshake is done.
  void configure(std::size_t maxMessageSize) {
    ws_.read_message_max(maxMessageSize);
    ws_.auto_fragment(false);
    ws::stream_base::timeout timeout{};
    timeout.handshake_timeout = std::chrono::seconds(15);  // bounds the closing handshake
    timeout.idle_timeout = ws::stream_base::none();
    timeout.keep_alive_pings = false;
    ws_.set_option(timeout);
  }

  // A time limit over a sequence of open steps: on expiry the TCP socket is closed, so the
  // pending step and any later one fail at once, and openTimedOut() tells why. (Cancelling
  // would miss a step that had not started yet.) Runs on the strand.
  void armOpenTimer(std::chrono::steady_clock::duration limit) {
    openArmed_ = true;
    openTimer_.expires_after(limit);
    openTimer_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->cutOpen();
    });
  }
  // Ends the open now, as its time limit would. Callable from any thread.
  void abortOpen() {
    asio::post(strand_, [self = this->shared_from_this()] { self->cutOpen(); });
  }
  // On the strand. A resolver that never ran is not cancelled: Asio's cancel of an unused
  // one releases a handle it never made, which the sanitizers report.
  void cutOpen() {
    // A disarmed timer whose expiry was already queued must not cancel a finished open.
    if (!openArmed_) return;
    openTimedOut_ = true;
    if (resolverUsed_) resolver_.cancel();
    ws_.next_layer().close();
  }
  void disarmOpenTimer() {
    openArmed_ = false;
    openTimer_.cancel();
  }
  tcp::resolver& resolver() {
    resolverUsed_ = true;
    return resolver_;
  }
  bool openTimedOut() const { return openTimedOut_; }

  asio::awaitable<WebSocketMessage> receive() override {
    auto self = this->shared_from_this();
    auto op = [self]() -> asio::awaitable<WebSocketMessage> { co_return co_await self->receiveHere(); };
    co_return co_await asio::co_spawn(strand_, std::move(op), use_awaitable);
  }

  asio::awaitable<void> send(WebSocketMessage message) override {
    auto self = this->shared_from_this();
    auto op = [self, message = std::move(message)]() mutable -> asio::awaitable<void> {
      co_await self->sendHere(std::move(message));
    };
    co_await asio::co_spawn(strand_, std::move(op), use_awaitable);
  }

  void close(std::uint16_t code) override {
    if (closeRequested_.exchange(true)) return;
    asio::post(strand_, [self = this->shared_from_this(), code] {
      self->queue_.push_back(Outgoing{{}, code, {}});
      self->startWriter();
    });
  }

  void abort() override {
    closeRequested_ = true;
    asio::post(strand_, [self = this->shared_from_this()] {
      // The writer fails what is queued; the read and write under way end with an error.
      self->closeQueued_ = true;
      self->ws_.next_layer().close();
    });
  }

 private:
  struct Outgoing {
    WebSocketMessage message;
    std::optional<std::uint16_t> closeCode;
    OneShotResolver<void> done;
  };

  std::optional<std::uint16_t> peerCloseCode() const {
    const auto code = ws_.reason().code;
    if (code == ws::close_code::none) return std::nullopt;
    return static_cast<std::uint16_t>(code);
  }

  asio::awaitable<WebSocketMessage> receiveHere() {
    beast::flat_buffer buffer;
    auto [ec, size] = co_await ws_.async_read(buffer, tuple);
    if (ec) throw WebSocketError(describe(ec), peerCloseCode());
    WebSocketMessage message;
    message.binary = ws_.got_binary();
    message.data = beast::buffers_to_string(buffer.data());
    co_return message;
  }

  asio::awaitable<void> sendHere(WebSocketMessage message) {
    if (closeQueued_) throw WebSocketError("The connection is closed");
    auto [waiter, resolver] = makeOneShot<void>(std::make_exception_ptr(WebSocketError("The connection is closed")));
    queue_.push_back(Outgoing{std::move(message), std::nullopt, std::move(resolver)});
    startWriter();
    co_await waiter.wait();
  }

  void startWriter() {
    if (writing_) return;
    writing_ = true;
    auto self = this->shared_from_this();
    asio::co_spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->writeQueued(); }, asio::detached);
  }

  asio::awaitable<void> writeQueued() {
    while (!queue_.empty()) {
      Outgoing item = std::move(queue_.front());
      queue_.pop_front();
      if (closeQueued_) {
        item.done.fail(WebSocketError("The connection is closed"));
        continue;
      }
      if (item.closeCode) {
        closeQueued_ = true;
        // Waits for the peer's close frame (or the closing time limit), then drops the socket.
        co_await ws_.async_close(ws::close_reason(*item.closeCode), tuple);
        continue;
      }
      ws_.binary(item.message.binary);
      auto [ec, size] = co_await ws_.async_write(asio::buffer(item.message.data), tuple);
      if (ec) {
        item.done.fail(WebSocketError(describe(ec), peerCloseCode()));
      } else {
        item.done.resolve();
      }
    }
    writing_ = false;
  }

  std::shared_ptr<ssl::context> tls_;
  Executor strand_;
  ws::stream<WebSocketTransport> ws_;
  asio::steady_timer openTimer_;
  tcp::resolver resolver_;
  bool openArmed_ = false;
  bool resolverUsed_ = false;
  bool openTimedOut_ = false;
  std::string remote_;
  std::deque<Outgoing> queue_;
  bool writing_ = false;
  bool closeQueued_ = false;
  std::atomic<bool> closeRequested_{false};
};

std::string addressText(const tcp::endpoint& endpoint) {
  auto address = endpoint.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
  }
  return address.to_string();
}

// ---- client side

ssl::context makeClientContext(const WebSocketClientOptions& options) {
  ssl::context context(ssl::context::tls_client);
  context.set_default_verify_paths();
  if (options.extraCertificateAuthorities) {
    boost::system::error_code ec;
    context.load_verify_file(*options.extraCertificateAuthorities, ec);
    if (ec) throw WebSocketError("Cannot read the certificate authorities: " + ec.message());
  }
  context.set_verify_mode(ssl::verify_peer);
  return context;
}

asio::awaitable<void> openClient(std::shared_ptr<BeastWebSocket> socket, WebSocketURL url,
                                 WebSocketClientOptions options) {
  auto& stream = socket->stream();
  socket->armOpenTimer(options.openTimeout);
  auto fail = [&](const boost::system::error_code& ec) {
    socket->disarmOpenTimer();
    throw WebSocketError(socket->openTimedOut() ? std::string(kTimedOutText) : describe(ec));
  };

  auto [resolveError, endpoints] = co_await socket->resolver().async_resolve(url.host, std::to_string(url.port), tuple);
  if (socket->openTimedOut()) fail(resolveError);
  if (resolveError) fail(resolveError);
  auto [connectError, endpoint] = co_await asio::async_connect(stream.next_layer().socket(), endpoints, tuple);
  if (connectError) fail(connectError);
  socket->setRemoteAddress(addressText(endpoint));

  if (auto* secure = stream.next_layer().tls()) {
    auto& tls = *secure;
    boost::system::error_code ec;
    asio::ip::make_address(url.host, ec);
    // Server names are sent for host names only; an address in SNI is not allowed.
    if (ec && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
      fail(boost::system::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
    }
    tls.set_verify_callback(ssl::host_name_verification(url.host));
    auto [handshakeError] = co_await tls.async_handshake(ssl::stream_base::client, tuple);
    if (handshakeError) {
      // OpenSSL's own text says only that verification failed; the reason is kept apart.
      const long verdict = SSL_get_verify_result(tls.native_handle());
      if (verdict != X509_V_OK && !socket->openTimedOut()) {
        socket->disarmOpenTimer();
        throw WebSocketError(describe(handshakeError) + ": " + X509_verify_cert_error_string(verdict));
      }
      fail(handshakeError);
    }
  }

  socket->configure(options.maxMessageSize);
  auto [upgradeError] = co_await stream.async_handshake(url.hostHeader(), url.target, tuple);
  if (upgradeError) fail(upgradeError);
  socket->disarmOpenTimer();
}

// ---- server side

class Listener final : public WebSocketListener, public std::enable_shared_from_this<Listener> {
 public:
  Listener(asio::any_io_executor executor, const WebSocketServerOptions& options, Handler onConnection)
      : executor_(executor),
        strand_(asio::make_strand(executor)),
        acceptor_(strand_),
        options_(options),
        onConnection_(std::move(onConnection)) {
    if (options.certificateChain || options.privateKey) {
      if (!options.certificateChain || !options.privateKey) {
        throw WebSocketError("A TLS server needs both a certificate chain and a private key");
      }
      tls_ = std::make_shared<ssl::context>(ssl::context::tls_server);
      boost::system::error_code ec;
      tls_->use_certificate_chain_file(*options.certificateChain, ec);
      if (!ec) tls_->use_private_key_file(*options.privateKey, ssl::context::pem, ec);
      if (ec) throw WebSocketError("Cannot load the server certificate: " + ec.message());
    }
    boost::system::error_code ec;
    const auto address = asio::ip::make_address(options.address, ec);
    if (ec) throw WebSocketError("Not a numeric address: " + options.address);
    const tcp::endpoint endpoint(address, options.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) throw WebSocketError("Cannot listen on " + options.address + ":" + std::to_string(options.port) + ": " + ec.message());
    port_ = acceptor_.local_endpoint().port();
  }

  void run() {
    auto self = shared_from_this();
    asio::co_spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->acceptLoop(); }, asio::detached);
  }

  std::uint16_t port() const override { return port_; }

  void stop() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
    });
  }

 private:
  asio::awaitable<void> acceptLoop() {
    bool shortOfDescriptors = false;
    for (;;) {
      if (shortOfDescriptors) {
        co_await pauseForDescriptors();
        if (!acceptor_.is_open()) co_return;
      }
      Executor connectionStrand = asio::make_strand(executor_);
      auto [ec, socket] = co_await acceptor_.async_accept(connectionStrand, tuple);
      if (ec == asio::error::operation_aborted || !acceptor_.is_open()) co_return;
      shortOfDescriptors = outOfDescriptors(ec);
      if (ec) continue;  // also a connection that died in the backlog
      spawnHandshake(connectionStrand, std::make_shared<BeastWebSocket>(connectionStrand, tls_, std::move(socket)));
    }
  }

  // The handshakes in a task of their own, listed meanwhile among the opens that a shortage
  // of descriptors may cut short.
  void spawnHandshake(Executor connectionStrand, std::shared_ptr<BeastWebSocket> connection) {
    std::weak_ptr<BeastWebSocket> weak = connection;
    auto abort = [weak] {
      if (auto open = weak.lock()) open->abortOpen();
    };
    const auto opening = addOpening(std::move(abort));
    auto op = [self = shared_from_this(), connection, opening]() -> asio::awaitable<void> {
      co_await self->handshake(connection);
      self->removeOpening(opening);
    };
    asio::co_spawn(connectionStrand, std::move(op), asio::detached);
  }

  // Trying again at once would spin until a descriptor frees up: give up the opens that are
  // taking their time, let the owner shed what it can, and pause.
  asio::awaitable<void> pauseForDescriptors() {
    shedSlowOpens();
    if (options_.onDescriptorsShort) options_.onDescriptorsShort();
    asio::steady_timer pause(strand_, kShortPause);
    co_await pause.async_wait(tuple);
  }

  asio::awaitable<void> handshake(std::shared_ptr<BeastWebSocket> connection) {
    auto& stream = connection->stream();
    boost::system::error_code ec;
    const auto remote = stream.next_layer().socket().remote_endpoint(ec);
    if (ec) co_return;
    connection->setRemoteAddress(addressText(remote));
    connection->armOpenTimer(options_.openTimeout);
    if (auto* secure = stream.next_layer().tls()) {
      auto [handshakeError] = co_await secure->async_handshake(ssl::stream_base::server, tuple);
      if (handshakeError) {
        connection->disarmOpenTimer();
        co_return;
      }
    }
    connection->configure(options_.maxMessageSize);
    auto [acceptError] = co_await stream.async_accept(tuple);
    connection->disarmOpenTimer();
    if (acceptError) co_return;
    if (onConnection_) onConnection_(connection);
  }

  static bool outOfDescriptors(const boost::system::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == boost::system::errc::too_many_files_open_in_system ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
  }

  std::uint64_t addOpening(std::function<void()> abort) {
    std::lock_guard lock(openingMutex_);
    const auto id = ++lastOpening_;
    opening_.emplace(id, Opening{std::chrono::steady_clock::now(), std::move(abort)});
    return id;
  }
  void removeOpening(std::uint64_t id) {
    std::lock_guard lock(openingMutex_);
    opening_.erase(id);
  }
  void shedSlowOpens() {
    std::vector<std::function<void()>> aborts;
    {
      std::lock_guard lock(openingMutex_);
      const auto now = std::chrono::steady_clock::now();
      for (auto& [id, opening] : opening_) {
        if (now - opening.started >= kSlowOpen) aborts.push_back(opening.abort);
      }
    }
    for (const auto& abort : aborts) abort();
  }

  // A client that opens at once needs milliseconds for its handshakes.
  static constexpr auto kSlowOpen = std::chrono::seconds(1);
  static constexpr auto kShortPause = std::chrono::milliseconds(100);

  struct Opening {
    std::chrono::steady_clock::time_point started;
    std::function<void()> abort;
  };

  asio::any_io_executor executor_;
  Executor strand_;
  tcp::acceptor acceptor_;
  // The connections between accept and the end of their handshakes.
  std::mutex openingMutex_;
  std::map<std::uint64_t, Opening> opening_;
  std::uint64_t lastOpening_ = 0;
  WebSocketServerOptions options_;
  std::shared_ptr<ssl::context> tls_;
  Handler onConnection_;
  std::uint16_t port_ = 0;
};

}  // namespace

asio::awaitable<std::shared_ptr<WebSocket>> connectWebSocket(asio::any_io_executor executor, std::string url,
                                                             WebSocketClientOptions options) {
  const auto parsed = WebSocketURL::parse(url);
  if (!parsed) throw WebSocketError("Not a ws or wss URL: " + url);
  Executor strand = asio::make_strand(executor);
  std::shared_ptr<ssl::context> context;
  if (parsed->secure()) context = std::make_shared<ssl::context>(makeClientContext(options));
  auto socket = std::make_shared<BeastWebSocket>(strand, std::move(context), tcp::socket(strand));
  auto op = [socket, url = *parsed, options]() -> asio::awaitable<void> { co_await openClient(socket, url, options); };
  co_await asio::co_spawn(strand, std::move(op), use_awaitable);
  co_return socket;
}

std::shared_ptr<WebSocketListener> WebSocketListener::start(asio::any_io_executor executor,
                                                            const WebSocketServerOptions& options,
                                                            Handler onConnection) {
  auto listener = std::make_shared<Listener>(executor, options, std::move(onConnection));
  listener->run();
  return listener;
}

}  // namespace platform
