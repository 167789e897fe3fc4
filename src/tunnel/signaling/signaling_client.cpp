/*
 * Keeps one logged-in WebSocket session with the signaling server. connect() stores the handlers,
 * and logIn() answers the server's challenge with a signature and then starts receiveLoop(), which
 * passes each frame to dispatch(). Frames that answer a request carry its "ref", which finds the
 * waiter to complete. The mutex guards handlers, socket, waiters and the closed flag, and is
 * released before handlers or waiters are called. A client is used once: after closed_ is set,
 * connect() throws.
 */
#include "tunnel/signaling/signaling_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <vector>

#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;

// Errors of the login leave connect as TunnelErrors; anything else becomes signaling with
// its own text.
std::exception_ptr asTunnelError(std::exception_ptr error) {
  // Rethrowing is how the type behind an exception_ptr is found out.
  try {
    std::rethrow_exception(error);
  } catch (const TunnelError&) {
    return error;
  } catch (const std::exception& other) {
    return std::make_exception_ptr(TunnelError::signaling(other.what()));
  } catch (...) {
    return std::make_exception_ptr(TunnelError::signaling("unknown error"));
  }
}

// The range makes the later casts to uint16_t lossless; without it 65536 would turn into port 0.
// Port 0 itself passes.
bool isPort(const std::optional<std::int64_t>& value) { return value && *value >= 0 && *value <= 65535; }

}  // namespace

std::shared_ptr<SignalingClient> SignalingClient::make(platform::Url url, DeviceIdentity identity) {
  return make(std::move(url), std::move(identity), Options{platform::IoPool::shared().context().get_executor(), {}});
}

// Clients must be owned by a shared_ptr, because logIn() and sleepThen() call shared_from_this()
// and weak_from_this().
std::shared_ptr<SignalingClient> SignalingClient::make(platform::Url url, DeviceIdentity identity, Options options) {
  return std::make_shared<SignalingClient>(std::move(url), std::move(identity), std::move(options));
}

SignalingClient::SignalingClient(platform::Url url, DeviceIdentity identity, Options options)
    : url_(std::move(url)),
      identity_(std::move(identity)),
      options_(std::move(options)),
      strand_(asio::make_strand(options_.executor)) {}

// No lock is needed: the last reference is gone, so no other thread can still be using the
// members.
SignalingClient::~SignalingClient() {
  if (socket_) socket_->close(platform::websocket_close::goingAway);
  // Requests still waiting end as they would on close(); their one-shots would otherwise
  // fail with "abandoned".
  for (auto& [ref, waiter] : relayWaiters_) waiter.fail(TunnelError::closed());
  for (auto& [ref, waiter] : pairingWaiters_) waiter.fail(TunnelError::closed());
}

std::optional<UDPService> SignalingClient::udp() const {
  std::lock_guard lock(mutex_);
  return udp_;
}

// Returns a shared copy, so a caller can await on the socket without holding the mutex and the
// socket outlives the call.
std::shared_ptr<platform::WebSocket> SignalingClient::socket() const {
  std::lock_guard lock(mutex_);
  return socket_;
}

// The coroutine keeps only a reference to the envelope, so the caller must keep it alive until the
// await has finished.
asio::awaitable<void> SignalingClient::sendEnvelope(const Envelope& envelope) {
  auto socket = this->socket();
  if (!socket) throw TunnelError::closed();
  platform::WebSocketMessage message{envelope.encode(), false};
  co_await socket->send(std::move(message));
}

asio::awaitable<Envelope> SignalingClient::receiveEnvelope(platform::WebSocket& socket) {
  // Text and binary frames are read alike; Beast yields no other kind.
  const auto message = co_await socket.receive();
  co_return Envelope::decode(message.data);
}

asio::awaitable<UDPService> SignalingClient::connect(MessageHandler handler, CloseHandler onClose) {
  {
    std::lock_guard lock(mutex_);
    // A client closed before it had a socket must not log in behind its owner's back.
    if (closed_) throw TunnelError::closed();
    messageHandler_ = std::move(handler);
    closeHandler_ = std::move(onClose);
  }
  try {
    co_return co_await logIn();
  } catch (...) {
    auto error = asTunnelError(std::current_exception());
    // The caller learns of the failure from the exception, so the close handler is dropped without
    // being called.
    shutDown(false);
    std::rethrow_exception(error);
  }
}

asio::awaitable<UDPService> SignalingClient::logIn() {
  auto socket = co_await platform::connectWebSocket(options_.executor, url_.text(), options_.webSocket);
  {
    // close() may have run during the connect, when there was no socket_ for it to close. Checking
    // and storing under one lock leaves no gap: either this sees closed_, or close() sees the
    // socket.
    std::lock_guard lock(mutex_);
    if (closed_) {
      socket->close(platform::websocket_close::normal);
      throw TunnelError::closed();
    }
    socket_ = socket;
  }

  const auto challenge = co_await receiveEnvelope(*socket);
  // A missing nonce and one that does not decode both end up empty and are refused together with a
  // wrong type.
  const auto nonce = challenge.nonce ? platform::base64URLDecode(*challenge.nonce) : std::nullopt;
  if (challenge.type != "challenge" || !nonce) throw TunnelError::signaling("unexpected " + challenge.type);

  // Sized once: growing a vector of the label's known length makes GCC 12 warn of a copy
  // out of bounds that cannot happen.
  platform::Bytes login(loginContext.size() + nonce->size());
  // The signature covers the label followed directly by the decoded nonce, not its base64url text.
  std::copy(loginContext.begin(), loginContext.end(), login.begin());
  std::copy(nonce->begin(), nonce->end(), login.begin() + static_cast<std::ptrdiff_t>(loginContext.size()));
  const auto& keys = identity_.publicKeys();
  Envelope hello;
  hello.type = "hello";
  hello.device = keys.deviceID();
  hello.signing = platform::base64URLEncode(keys.signing);
  hello.agreement = platform::base64URLEncode(keys.agreement);
  hello.signature = platform::base64URLEncode(identity_.sign(login));
  co_await sendEnvelope(hello);

  const auto welcome = co_await receiveEnvelope(*socket);
  // These checks also guard the dereferences below.
  if (welcome.type != "welcome" || !welcome.udpHost || !isPort(welcome.udpPort)) {
    throw TunnelError::signaling("not welcomed");
  }
  UDPService udp{*welcome.udpHost, static_cast<std::uint16_t>(*welcome.udpPort)};
  {
    std::lock_guard lock(mutex_);
    udp_ = udp;
  }
  auto self = shared_from_this();
  // Started only after the welcome, so the login's reads and the loop's never overlap on the
  // socket. The captured reference keeps the client alive while the loop runs, even if its owner
  // lets go of it.
  asio::co_spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->receiveLoop(); }, asio::detached);
  co_return udp;
}

asio::awaitable<void> SignalingClient::receiveLoop() {
  auto socket = this->socket();
  for (;;) {
    Envelope envelope;
    try {
      envelope = co_await receiveEnvelope(*socket);
    } catch (...) {
      // A frame that cannot be decoded ends the connection just as a failed read does.
      connectionEnded(std::current_exception());
      co_return;
    }
    if (!dispatch(envelope)) co_return;
  }
}

// Returns false only when the connection is over and the loop must stop. Unknown types and frames
// lacking a needed field are skipped, so they do not end the session.
bool SignalingClient::dispatch(const Envelope& envelope) {
  const auto& type = envelope.type;
  if (type == "message") {
    if (!envelope.from || !envelope.body) return true;
    MessageHandler handler;
    {
      std::lock_guard lock(mutex_);
      // Copied under the lock but called outside it, so the handler may call close() or other
      // methods that take the mutex.
      handler = messageHandler_;
    }
    if (handler) handler(Incoming{*envelope.from, *envelope.body});
  } else if (type == "pair-code" || type == "pair-result") {
    if (!envelope.ref) return true;
    if (auto waiter = takePairingWaiter(*envelope.ref)) waiter->resolve(envelope);
  } else if (type == "relay") {
    // An unusable relay frame returns before the waiter is taken, leaving the request pending for
    // a later answer.
    if (!envelope.ref || !envelope.session || !envelope.udpHost || !isPort(envelope.udpPort)) return true;
    auto session = platform::base64URLDecode(*envelope.session);
    if (!session) return true;
    if (auto waiter = takeRelayWaiter(*envelope.ref)) {
      waiter->resolve(RelayTicket(*envelope.udpHost, static_cast<std::uint16_t>(*envelope.udpPort), std::move(*session)));
    }
  } else if (type == "error") {
    // Tested before "ref" because it concerns the whole connection, not one request. A missing
    // code compares unequal to the text.
    if (envelope.code == "replaced") {
      connectionEnded(std::make_exception_ptr(TunnelError::replaced()));
      return false;
    }
    if (!envelope.ref) return true;
    if (envelope.code == "offline") {
      std::function<void()> callback;
      {
        std::lock_guard lock(mutex_);
        const auto found = offlineWaiters_.find(*envelope.ref);
        if (found != offlineWaiters_.end()) {
          // Erased before it runs, so a second "offline" for the same ref finds nothing.
          callback = std::move(found->second.callback);
          offlineWaiters_.erase(found);
        }
      }
      if (callback) callback();
    } else if (auto waiter = takeRelayWaiter(*envelope.ref)) {
      waiter->fail(TunnelError::signaling(envelope.code.value_or("error")));
    }
  }
  return true;
}

// Handles an end that came from the connection, where shutDown() handles one from this side.
// Whichever sets closed_ first does the reporting; the other finds it set and returns, so the read
// that fails after close() is not reported again.
void SignalingClient::connectionEnded(std::exception_ptr error) {
  std::map<std::string, RelayWaiter> relay;
  std::map<std::string, PairingWaiter> pairing;
  CloseHandler handler;
  bool wasClosed = false;
  {
    std::lock_guard lock(mutex_);
    wasClosed = closed_;
    closed_ = true;
    // Moving the handler into a local lets it be called, or destroyed, after the mutex is
    // released.
    handler = std::move(closeHandler_);
    closeHandler_ = nullptr;
    messageHandler_ = nullptr;
    // Requests made after the first close end by their own failed send or time-out; taking
    // them here and dropping them would leave their waiters abandoned.
    if (!wasClosed) {
      // Swapping with empty maps takes the waiters in one step, so an answer arriving now finds
      // none and cannot complete a waiter twice.
      relay.swap(relayWaiters_);
      pairing.swap(pairingWaiters_);
    }
  }
  // The socket stays as it is: it is released, and closed with 1001, with the client.
  if (wasClosed) return;
  for (auto& [ref, waiter] : relay) waiter.fail(TunnelError::closed());
  for (auto& [ref, waiter] : pairing) waiter.fail(TunnelError::closed());
  if (handler) handler(error);
}

void SignalingClient::close() { shutDown(true); }

// With report set, the close handler gets a null error, which tells a requested close from a lost
// connection. A second call has no further effect.
void SignalingClient::shutDown(bool report) {
  std::map<std::string, RelayWaiter> relay;
  std::map<std::string, PairingWaiter> pairing;
  CloseHandler handler;
  std::shared_ptr<platform::WebSocket> socket;
  bool wasClosed = false;
  {
    std::lock_guard lock(mutex_);
    wasClosed = closed_;
    closed_ = true;
    if (!wasClosed) {
      relay.swap(relayWaiters_);
      pairing.swap(pairingWaiters_);
    }
    handler = std::move(closeHandler_);
    closeHandler_ = nullptr;
    messageHandler_ = nullptr;
    socket = socket_;
  }
  // Offline callbacks are left to run out by themselves.
  if (wasClosed) return;
  // closed_ is already set here, so the read failure this may cause in the loop stays silent.
  if (socket) socket->close(platform::websocket_close::normal);
  for (auto& [ref, waiter] : relay) waiter.fail(TunnelError::closed());
  for (auto& [ref, waiter] : pairing) waiter.fail(TunnelError::closed());
  if (report && handler) handler(nullptr);
}

// Finding and removing happen under one lock, so of several contenders for a ref exactly one gets
// the waiter. The rest get none and must do nothing.
template <typename Waiter>
std::optional<Waiter> SignalingClient::take(std::map<std::string, Waiter>& waiters, const std::string& ref) {
  std::lock_guard lock(mutex_);
  const auto found = waiters.find(ref);
  if (found == waiters.end()) return std::nullopt;
  auto waiter = std::move(found->second);
  waiters.erase(found);
  return waiter;
}

std::optional<SignalingClient::RelayWaiter> SignalingClient::takeRelayWaiter(const std::string& ref) {
  return take(relayWaiters_, ref);
}

std::optional<SignalingClient::PairingWaiter> SignalingClient::takePairingWaiter(const std::string& ref) {
  return take(pairingWaiters_, ref);
}

// Nothing cancels the timer, so `then` also runs after close() if the client still exists, and
// must cope with its request being gone.
void SignalingClient::sleepThen(double seconds, std::function<void()> then) {
  auto timer = std::make_shared<asio::steady_timer>(strand_, platform::seconds(seconds));
  // A time-out does not keep the client: a released client has failed its waiters already,
  // and a handler destroyed with the executors at exit must not release a client there.
  timer->async_wait([weak = weak_from_this(), timer, then = std::move(then)](boost::system::error_code) {
    // `self` holds the client until `then` returns, so `then` may use a plain pointer to it.
    if (auto self = weak.lock()) then();
  });
}

}  // namespace tunnel
