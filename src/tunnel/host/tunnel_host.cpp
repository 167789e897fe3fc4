#include "tunnel/host/tunnel_host.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <utility>

#include "platform/exception_text.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {
namespace {

namespace asio = boost::asio;

bool isReplaced(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const TunnelError& e) {
    return e.kind() == TunnelError::Case::replaced;
  } catch (...) {
    return false;
  }
}

// The endpoint's callbacks hold what they need of the host, never the host itself: the
// endpoint is the host's, and a callback holding the host would keep both alive.
TunnelEndpoint::Authorize authorization(std::shared_ptr<Admissions> admissions,
                                        TunnelHost::PairedDevices pairedDevices) {
  return [admissions = std::move(admissions), pairedDevices = std::move(pairedDevices)](platform::ByteView key) {
    if (!admissions->isAdmitted(key)) return false;
    const auto devices = pairedDevices();
    return std::any_of(devices.begin(), devices.end(), [&](const PairedDevice& device) {
      return std::equal(device.keys.agreement.begin(), device.keys.agreement.end(), key.begin(), key.end());
    });
  };
}

TunnelEndpoint::OnConnection connectionHandler(std::shared_ptr<Admissions> admissions,
                                               TunnelHost::PairedDevices pairedDevices,
                                               TunnelHost::OnConnection onConnection) {
  return [admissions = std::move(admissions), pairedDevices = std::move(pairedDevices),
          onConnection = std::move(onConnection)](std::shared_ptr<TunnelConnection> connection) {
    const auto devices = pairedDevices();
    const auto device = std::find_if(devices.begin(), devices.end(), [&](const PairedDevice& candidate) {
      return candidate.keys.agreement == connection->peerKey();
    });
    // Removed between the handshake and the first data: nobody may have the connection.
    if (device == devices.end()) {
      connection->cancel();
      return;
    }
    connection->setService(admissions->service(connection->peerKey()));
    if (onConnection) onConnection(std::move(connection), *device);
  };
}

}  // namespace

std::shared_ptr<TunnelHost> TunnelHost::create(Configuration configuration, Options options) {
  auto host = std::make_shared<TunnelHost>(Token{}, configuration, std::move(options));
  host->endpoint_ = TunnelEndpoint::create(
      std::move(configuration.identity), configuration.port, configuration.includeLoopback,
      authorization(host->admissions_, configuration.pairedDevices),
      connectionHandler(host->admissions_, configuration.pairedDevices, std::move(configuration.onConnection)),
      host->context_);
  return host;
}

// Takes everything but what create() still hands to the endpoint: the identity, the
// paired devices and the connection callback.
TunnelHost::TunnelHost(Token, Configuration& configuration, Options options)
    : identity_(configuration.identity),
      signalingURL_(std::move(configuration.signalingURL)),
      name_(std::move(configuration.name)),
      acceptsRelay_(configuration.acceptsRelay),
      platform_(std::move(configuration.platform)),
      pairedDevices_(configuration.pairedDevices),
      onPaired_(std::move(configuration.onPaired)),
      approve_(std::move(configuration.approve)),
      checkService_(std::move(configuration.checkService)),
      onStatus_(std::move(configuration.onStatus)),
      context_(options.context ? *options.context : platform::IoPool::shared().context()),
      wallClock_(options.wallClock ? std::move(options.wallClock) : platform::Clock(platform::wallTime)),
      webSocket_(std::move(options.webSocket)),
      retryStep_(options.retryStep),
      admissions_(std::make_shared<Admissions>(wallClock_)),
      strand_(asio::make_strand(context_)) {}

TunnelHost::~TunnelHost() = default;

void TunnelHost::setLog(Log log) {
  std::lock_guard lock(logMutex_);
  log_ = log ? std::make_shared<const Log>(std::move(log)) : nullptr;
}

void TunnelHost::log(const std::string& line) const {
  std::shared_ptr<const Log> sink;
  {
    std::lock_guard lock(logMutex_);
    sink = log_;
  }
  if (sink) (*sink)(line);
}

void TunnelHost::report(const Status& status) const {
  if (onStatus_) onStatus_(status);
}

void TunnelHost::start() {
  {
    std::lock_guard lock(mutex_);
    if (running_ || stopped_) return;
    running_ = true;
  }
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self]() -> asio::awaitable<void> { co_await self->connectSignaling(); }, asio::detached);
}

void TunnelHost::stop() {
  std::shared_ptr<SignalingClient> client;
  std::shared_ptr<asio::steady_timer> timer;
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    stopped_ = true;
    client = std::move(signaling_);
    signaling_.reset();
    timer = std::move(retryTimer_);
    retryTimer_.reset();
  }
  if (client) client->close();
  if (timer) asio::post(strand_, [timer] { timer->cancel(); });
  endpoint_->close();
}

asio::awaitable<void> TunnelHost::connectSignaling() {
  {
    std::lock_guard lock(mutex_);
    if (!running_) co_return;
  }
  report(Status::connecting());

  auto client = SignalingClient::make(signalingURL_, identity_, {context_.get_executor(), webSocket_});
  {
    std::lock_guard lock(mutex_);
    attempt_ = Attempt{client, std::nullopt};
  }
  std::weak_ptr<TunnelHost> weak = weak_from_this();
  // The client drops both handlers when it ends, so holding it here makes no lasting cycle.
  SignalingClient::MessageHandler onMessage = [weak, client](SignalingClient::Incoming incoming) {
    auto self = weak.lock();
    if (!self) return;
    // Whatever a message does, it must not end the receive loop that carries the session.
    try {
      self->handle(incoming, client);
    } catch (...) {
    }
  };
  SignalingClient::CloseHandler onClose = [weak, ended = client.get()](std::exception_ptr error) {
    if (auto self = weak.lock()) self->clientEnded(ended, std::move(error));
  };

  std::exception_ptr failure;
  UDPService udp;
  try {
    udp = co_await client->connect(std::move(onMessage), std::move(onClose));
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    // A client whose login fails reports that only by its throw, so this is the one
    // report of the attempt.
    {
      std::lock_guard lock(mutex_);
      attempt_.reset();
    }
    disconnected(failure, nullptr);
    co_return;
  }
  becameOnline(client, udp);
}

void TunnelHost::becameOnline(const std::shared_ptr<SignalingClient>& client, const UDPService& udp) {
  bool abandoned = false;
  std::optional<std::exception_ptr> endedEarly;
  {
    std::lock_guard lock(mutex_);
    // stop() came while this attempt was logging in: it must not make a stopped host
    // current, nor report it online.
    abandoned = !running_;
    if (abandoned) {
      endedEarly = takeAttemptEnd();
    } else {
      signaling_ = client;
      udp_ = udp;
      retryDelay_ = kFirstRetryDelay;
    }
  }
  if (abandoned) {
    if (endedEarly) {
      disconnected(*endedEarly, client.get());
    } else {
      client->close();
    }
    return;
  }

  report(Status::online());
  log("Signaling online");

  // The session may have ended while the online report went out; its end is reported now,
  // after it, so that the owner's last word is the true one.
  {
    std::lock_guard lock(mutex_);
    endedEarly = takeAttemptEnd();
  }
  if (endedEarly) disconnected(*endedEarly, client.get());
}

std::optional<std::exception_ptr> TunnelHost::takeAttemptEnd() {
  auto ended = attempt_ ? std::move(attempt_->endedEarly) : std::nullopt;
  attempt_.reset();
  return ended;
}

void TunnelHost::clientEnded(const SignalingClient* client, std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (attempt_ && attempt_->client.get() == client) {
      attempt_->endedEarly = std::move(error);
      return;
    }
  }
  disconnected(std::move(error), client);
}

void TunnelHost::disconnected(std::exception_ptr error, const SignalingClient* client) {
  log("Signaling closed: " + (error ? platform::exceptionText(error) : std::string("no error")));

  if (error && isReplaced(error)) {
    bool wasRunning = false;
    {
      std::lock_guard lock(mutex_);
      if (client && signaling_.get() == client) signaling_.reset();
      wasRunning = running_;
      running_ = false;
    }
    if (wasRunning) report(Status::offline("replaced"));
    return;
  }

  bool running = false;
  double delay = 0;
  {
    std::lock_guard lock(mutex_);
    // Only the current client's end forgets it: a late report of an older one must not.
    if (client && signaling_.get() == client) signaling_.reset();
    running = running_;
    delay = retryDelay_;
    retryDelay_ = std::min(delay * 2, kLongestRetryDelay);
  }
  if (!running) return;
  report(Status::offline(error ? platform::exceptionText(error) : std::string("disconnected")));
  scheduleReconnect(delay);
}

void TunnelHost::scheduleReconnect(double delay) {
  auto timer = std::make_shared<asio::steady_timer>(strand_, platform::seconds(delay * retryStep_));
  {
    std::lock_guard lock(mutex_);
    retryTimer_ = timer;
  }
  auto self = shared_from_this();
  asio::co_spawn(
      strand_,
      [self, timer]() -> asio::awaitable<void> {
        // A wait that is cut short counts as elapsed; the attempt then finds whether the host
        // still runs.
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        {
          std::lock_guard lock(self->mutex_);
          if (self->retryTimer_ == timer) self->retryTimer_.reset();
        }
        co_await self->connectSignaling();
      },
      asio::detached);
}

TunnelMessage TunnelHost::replyTo(const TunnelMessage& request, TunnelMessage::Kind kind) const {
  TunnelMessage reply;
  reply.kind = kind;
  reply.from = identity_.deviceID();
  reply.to = request.from;
  reply.time = wallClock_();
  reply.id = request.id;
  return reply;
}

asio::awaitable<void> TunnelHost::deliver(std::shared_ptr<SignalingClient> client, TunnelMessage reply) {
  // A reply that cannot be signed or sent (the delivering client has closed, say) is lost;
  // the controller's own wait handles that.
  try {
    co_await client->send(reply);
  } catch (...) {
  }
}

void TunnelHost::sendReply(std::shared_ptr<SignalingClient> client, TunnelMessage reply) {
  asio::co_spawn(asio::make_strand(context_), deliver(std::move(client), std::move(reply)), asio::detached);
}

}  // namespace tunnel
