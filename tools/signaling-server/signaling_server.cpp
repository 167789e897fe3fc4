#include "signaling-server/signaling_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>

#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/random.h"
#include "event_log/event_log.h"
#include "tunnel/peer_keys.h"
#include "tunnel/signaling/pairing_invitation.h"

namespace signaling_server {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

constexpr std::string_view kLoginContext = "zezudazudo-signal-v1:";
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kMaxFrame = 65536;
// What may wait for an addressee: from one forwarding device, and in all.
constexpr std::size_t kSenderQueue = 1 << 20;
constexpr std::size_t kQueueLimit = 4 << 20;
// How long a connection may take to log in before it is shed when descriptors run short;
// a client that logs in at once needs a few milliseconds.
constexpr double kLoginGrace = 1;
// Of an unknown envelope type, the log shows this many characters.
constexpr std::size_t kShownType = 32;

std::optional<std::string> field(const ordered_json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string shortID(const std::string& device) { return device.substr(0, 6); }

// SubjectPublicKeyInfo of an Ed25519 key, as openssl reads public keys.
std::string ed25519PublicKeyPem(platform::ByteView key) {
  platform::Bytes der = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  platform::append(der, key);
  return "-----BEGIN PUBLIC KEY-----\n" + platform::base64Encode(der) + "\n-----END PUBLIC KEY-----\n";
}

void writeFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// One frame waiting for a connection's writer, or the close that follows its last frame.
struct Outgoing {
  std::string text;
  std::string sender;  // the forwarding device; empty for the server's own frames
  std::optional<std::uint16_t> close;
};

struct Connection {
  std::shared_ptr<platform::WebSocket> socket;
  std::string id;  // a number of this server's own, for lookup limits
  std::string device;
  double accepted = 0;  // uptime
  // Under the server's mutex: the frames not yet handed to the socket, their bytes in all
  // and per forwarding device, and whether a writer is draining them.
  std::deque<Outgoing> outbox;
  std::size_t queued = 0;
  std::map<std::string, std::size_t> queuedFrom;
  bool writing = false;
  bool ended = false;
};

// Dropped: the sender has enough waiting there already. Overflowed: the addressee had too
// much waiting and was closed just now. Gone: it had been closed before.
enum class Delivery { queued, dropped, overflowed, gone };

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  Options options;
  asio::any_io_executor executor;
  std::shared_ptr<platform::WebSocketListener> listener;
  std::shared_ptr<UdpService> udp;
  std::atomic<std::uint64_t> connections{0};

  std::shared_ptr<event_log::EventLog> events;
  std::shared_ptr<asio::steady_timer> summaryTimer;

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>> online;
  // Connections that have not logged in yet, the first to go when descriptors run short.
  std::map<std::string, std::weak_ptr<Connection>> loggingIn;
  PairingCodes codes;

  State(Options o, asio::any_io_executor e)
      : options(std::move(o)),
        executor(e),
        events(std::make_shared<event_log::EventLog>(options.log, options.logEveryEvent)),
        codes(options.codes) {}

  void log(const std::string& line) const { events->line(line); }

  // Queues `frame` for `connection` without waiting for it to be read, so that one device
  // that does not read never holds up the one that writes to it (nor that one's frames to
  // anybody else). A forwarding device may have kSenderQueue bytes waiting at one addressee,
  // and its frames past that are dropped; an addressee with kQueueLimit bytes waiting does
  // not read, and is closed.
  Delivery post(const std::shared_ptr<Connection>& connection, std::string frame, const std::string& sender = {}) {
    Delivery delivery;
    bool startWriter = false;
    {
      std::lock_guard lock(mutex);
      delivery = postLocked(connection, Outgoing{std::move(frame), sender, std::nullopt}, startWriter);
    }
    if (startWriter) write(connection);
    if (delivery == Delivery::overflowed) log("closed " + connection->device + ": it does not read");
    return delivery;
  }

  // Sets `startWriter` when the caller must start the connection's writer, after unlocking.
  Delivery postLocked(const std::shared_ptr<Connection>& connection, Outgoing outgoing, bool& startWriter) {
    if (connection->ended) return Delivery::gone;
    const std::size_t size = outgoing.text.size();
    if (!outgoing.sender.empty() && connection->queuedFrom[outgoing.sender] + size > kSenderQueue) {
      return Delivery::dropped;
    }
    if (connection->queued + size > kQueueLimit) {
      endLocked(connection);
      return Delivery::overflowed;
    }
    connection->queued += size;
    if (!outgoing.sender.empty()) connection->queuedFrom[outgoing.sender] += size;
    connection->outbox.push_back(std::move(outgoing));
    if (!connection->writing) {
      connection->writing = true;
      startWriter = true;
    }
    return Delivery::queued;
  }

  // Closes `connection` after the frames already queued.
  void closeAfterQueued(const std::shared_ptr<Connection>& connection, std::uint16_t code) {
    std::lock_guard lock(mutex);
    if (connection->ended) return;
    connection->ended = true;
    connection->outbox.push_back(Outgoing{{}, {}, code});
    if (!connection->writing) {
      connection->outbox.clear();
      connection->socket->close(code);
    }
  }

  // Drops what waits and ends the connection at once: a closing handshake would wait behind
  // the frames the addressee does not read.
  void endLocked(const std::shared_ptr<Connection>& connection) {
    connection->ended = true;
    connection->outbox.clear();
    connection->queued = 0;
    connection->queuedFrom.clear();
    connection->socket->abort();
  }

  // Starts the connection's one writer, which hands the frames to the socket in the order
  // queued. (Spawning may run it at once, on this thread: never under the mutex.)
  void write(std::shared_ptr<Connection> connection) {
    auto self = shared_from_this();
    auto run = [self, connection]() -> asio::awaitable<void> { co_await self->drain(connection); };
    asio::co_spawn(executor, std::move(run), asio::detached);
  }

  asio::awaitable<void> drain(std::shared_ptr<Connection> connection) {
    for (;;) {
      Outgoing next;
      {
        std::lock_guard lock(mutex);
        if (connection->outbox.empty()) {
          connection->writing = false;
          co_return;
        }
        next = std::move(connection->outbox.front());
        connection->outbox.pop_front();
      }
      if (next.close) {
        connection->socket->close(*next.close);
        continue;
      }
      bool failed = false;
      try {
        platform::WebSocketMessage message{std::move(next.text), false};
        const std::size_t size = message.data.size();
        co_await connection->socket->send(std::move(message));
        std::lock_guard lock(mutex);
        release(*connection, next.sender, size);
      } catch (const std::exception&) {
        failed = true;
      }
      if (failed) {
        std::lock_guard lock(mutex);
        connection->ended = true;
        connection->outbox.clear();
        connection->queued = 0;
        connection->queuedFrom.clear();
        connection->writing = false;
        co_return;
      }
    }
  }

  static void release(Connection& connection, const std::string& sender, std::size_t size) {
    connection.queued -= std::min(connection.queued, size);
    if (sender.empty()) return;
    const auto found = connection.queuedFrom.find(sender);
    if (found == connection.queuedFrom.end()) return;
    found->second -= std::min(found->second, size);
    if (found->second == 0) connection.queuedFrom.erase(found);
  }

  // Called by the listener when accepting fails for want of descriptors: connections that
  // have been logging in for more than a moment give theirs up, at once (a closing
  // handshake with a peer that does not answer would hold the descriptor for seconds).
  void shedLoggingIn() {
    const double now = platform::uptime();
    std::vector<std::shared_ptr<Connection>> shed;
    {
      std::lock_guard lock(mutex);
      for (const auto& [id, weak] : loggingIn) {
        auto connection = weak.lock();
        if (connection && now - connection->accepted >= kLoginGrace) shed.push_back(std::move(connection));
      }
    }
    for (const auto& connection : shed) connection->socket->abort();
    if (!shed.empty()) events->event("descriptors", "", "descriptors short: closed " + std::to_string(shed.size()) + " connections that had not logged in");
  }

  // Only while logging in, before anything else may write to the connection.
  static asio::awaitable<void> send(Connection& connection, const ordered_json& frame) {
    platform::WebSocketMessage message{frame.dump(), false};
    co_await connection.socket->send(std::move(message));
  }

  void accept(std::shared_ptr<platform::WebSocket> socket) {
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    connection->id = std::to_string(++connections);
    connection->accepted = platform::uptime();
    {
      std::lock_guard lock(mutex);
      loggingIn[connection->id] = connection;
    }
    auto self = shared_from_this();
    auto run = [self, connection]() -> asio::awaitable<void> { co_await self->serve(connection); };
    asio::co_spawn(executor, std::move(run), asio::detached);
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    const auto address = connection->socket->remoteAddress();
    try {
      if (!co_await logIn(connection)) {
        // A refused login closes with a handshake that the peer may never answer; until the
        // connection ends it stays among the unfinished logins, which go first when
        // descriptors run short.
        for (;;) co_await connection->socket->receive();
      }
      {
        std::lock_guard lock(mutex);
        loggingIn.erase(connection->id);
      }
      log("login " + connection->device + " from " + address);
      for (;;) {
        const auto message = co_await connection->socket->receive();
        handle(connection, message.data);
      }
    } catch (const std::exception&) {
      std::lock_guard lock(mutex);
      loggingIn.erase(connection->id);
      connection->ended = true;
      connection->outbox.clear();
      if (!connection->device.empty()) {
        const auto found = online.find(connection->device);
        if (found != online.end() && found->second == connection) online.erase(found);
      }
      codes.forgetConnection(connection->id);
    }
    log("closed " + (connection->device.empty() ? address : connection->device));
  }

  // The challenge and the hello; false (and the connection closed) when the login fails.
  asio::awaitable<bool> logIn(std::shared_ptr<Connection> owned) {
    Connection& connection = *owned;
    const platform::Bytes nonce = platform::randomBytes(kNonceSize);
    const ordered_json challenge{{"type", "challenge"}, {"nonce", platform::base64URLEncode(nonce)}};
    co_await send(connection, challenge);

    auto deadline = std::make_shared<asio::steady_timer>(executor, platform::seconds(options.helloTimeout));
    deadline->async_wait([socket = connection.socket](boost::system::error_code ec) {
      if (!ec) socket->close(platform::websocket_close::policyViolation);
    });
    const auto message = co_await connection.socket->receive();
    deadline->cancel();

    std::string refusal;
    ordered_json hello = ordered_json::parse(message.data, nullptr, false);
    const auto device = hello.is_object() ? field(hello, "device") : std::nullopt;
    const auto signing = hello.is_object() ? field(hello, "signing") : std::nullopt;
    const auto agreement = hello.is_object() ? field(hello, "agreement") : std::nullopt;
    const auto signature = hello.is_object() ? field(hello, "signature") : std::nullopt;
    std::optional<platform::Bytes> signingKey, agreementKey, signatureBytes;
    if (signing) signingKey = platform::base64URLDecode(*signing);
    if (agreement) agreementKey = platform::base64URLDecode(*agreement);
    if (signature) signatureBytes = platform::base64URLDecode(*signature);
    platform::Bytes signed_ = platform::toBytes(kLoginContext);
    platform::append(signed_, nonce);

    if (!hello.is_object() || field(hello, "type") != "hello") {
      refusal = "not a hello";
    } else if (!device || !signingKey || !agreementKey || !signatureBytes) {
      refusal = "incomplete hello";
    } else {
      const tunnel::PeerKeys keys(*signingKey, *agreementKey);
      // The signature covers only the nonce: without this check anyone could log in under
      // another device's ID and receive its messages.
      if (!keys.isWellFormed() || keys.deviceID() != *device) {
        refusal = "device ID does not match its keys";
      } else if (!keys.verify(*signatureBytes, signed_)) {
        refusal = "bad signature";
      }
    }
    if (!refusal.empty()) {
      const auto address = connection.socket->remoteAddress();
      events->event("login", address + " " + refusal, "login refused from " + address + ": " + refusal);
      const ordered_json refused{{"type", "error"}, {"code", "unauthorized"}};
      co_await send(connection, refused);
      connection.socket->close(platform::websocket_close::policyViolation);
      co_return false;
    }

    if (options.loginDumpDirectory) dumpLogin(*device, nonce, *signingKey, *signatureBytes);
    connection.device = *device;
    const ordered_json welcome{{"type", "welcome"}, {"udpHost", options.host}, {"udpPort", udp->port()}};
    std::shared_ptr<Connection> older;
    bool startWriter = false;
    {
      // The welcome is queued before anyone can find the connection to forward to it.
      std::lock_guard lock(mutex);
      postLocked(owned, Outgoing{welcome.dump(), {}, std::nullopt}, startWriter);
      auto& slot = online[*device];
      older = slot;
      slot = owned;
    }
    if (startWriter) write(owned);
    if (older) {
      log("replaced " + connection.device);
      const ordered_json replaced{{"type", "error"}, {"code", "replaced"}};
      post(older, replaced.dump());
      closeAfterQueued(older, platform::websocket_close::normal);
    }
    co_return true;
  }

  void dumpLogin(const std::string& device, const platform::Bytes& nonce, const platform::Bytes& key,
                 const platform::Bytes& signature) {
    const std::filesystem::path dir = std::filesystem::path(*options.loginDumpDirectory) / device;
    std::error_code ignored;
    std::filesystem::create_directories(dir, ignored);
    writeFile(dir / "nonce.bin", platform::toString(nonce));
    writeFile(dir / "signature.bin", platform::toString(signature));
    writeFile(dir / "signing.pem", ed25519PublicKeyPem(key));
  }

  std::shared_ptr<Connection> connectionOf(const std::string& device) {
    std::lock_guard lock(mutex);
    const auto found = online.find(device);
    return found == online.end() ? nullptr : found->second;
  }

  void handle(const std::shared_ptr<Connection>& connection, const std::string& text) {
    const ordered_json frame = ordered_json::parse(text, nullptr, false);
    const auto type = frame.is_object() ? field(frame, "type") : std::nullopt;
    const auto& from = connection->device;
    if (!type) {
      events->event("ignored", from, "ignored a frame that is not an envelope from " + from);
      return;
    }
    const auto ref = field(frame, "ref");
    auto reply = [&](ordered_json answer) {
      if (ref) answer["ref"] = *ref;
      post(connection, answer.dump());
    };

    if (*type == "send") {
      const auto to = field(frame, "to");
      const auto body = frame.find("body");
      const bool bodyOk = body != frame.end() && body->is_object() && field(*body, "payload") && field(*body, "signature");
      if (!to || !bodyOk) {
        events->event("refused", from, "refused a malformed send from " + from);
        reply({{"type", "error"}, {"code", "bad-request"}});
        return;
      }
      const ordered_json forwarded = {{"type", "message"}, {"from", from}, {"body", *body}};
      const std::string pair = shortID(from) + " -> " + shortID(*to);
      auto target = connectionOf(*to);
      std::string framed = forwarded.dump();
      if (target && framed.size() > kMaxFrame) {
        events->event("refused", from, "refused an oversized send from " + from);
        reply({{"type", "error"}, {"code", "too-large"}});
        return;
      }
      const auto delivery = target ? post(target, std::move(framed), from) : Delivery::gone;
      if (delivery == Delivery::queued) {
        events->event("forward", pair, "forward " + pair);
      } else if (delivery == Delivery::dropped) {
        events->event("dropped", pair, "dropped " + pair + ": the addressee has not read what waits for it");
      } else {
        events->event("offline", pair, "offline " + pair);
        reply({{"type", "error"}, {"code", "offline"}});
      }
    } else if (*type == "relay") {
      const platform::Bytes session = platform::randomBytes(16);
      udp->addSession(session);
      events->event("relay", from, "relay ticket for " + from);
      reply({{"type", "relay"},
             {"session", platform::base64URLEncode(session)},
             {"udpHost", options.host},
             {"udpPort", udp->port()}});
    } else if (*type == "pair-register") {
      const auto link = field(frame, "invitation");
      const auto invitation = link ? tunnel::PairingInvitation::fromText(*link) : std::nullopt;
      // Only the inviting device may publish a code for its own link.
      if (!invitation || invitation->deviceID() != from) {
        events->event("pair-register", from + " refused", "pair-register refused for " + from);
        reply({{"type", "pair-code"}});
        return;
      }
      std::optional<std::string> code;
      {
        std::lock_guard lock(mutex);
        code = codes.registerLink(*link, from, platform::uptime());
      }
      if (!code) {
        events->event("pair-register", from + " too long", "pair-register refused for " + from + ": the link is too long");
        reply({{"type", "pair-code"}});
        return;
      }
      // Codes and links open an invitation while they live: the log names neither.
      events->event("pair-register", from, "pair-register a code for " + from);
      reply({{"type", "pair-code"}, {"code", *code}});
    } else if (*type == "pair-lookup") {
      const auto code = field(frame, "code");
      bool allowed = false;
      std::optional<std::string> link;
      {
        std::lock_guard lock(mutex);
        allowed = codes.allowLookup(connection->id, connection->socket->remoteAddress(), platform::uptime());
        if (allowed && code) link = codes.lookUp(*code, platform::uptime());
      }
      if (!allowed) {
        const auto address = connection->socket->remoteAddress();
        events->event("pair-lookup", address + " limited", "pair-lookup rate-limited for " + address);
        reply({{"type", "pair-result"}, {"code", "rate-limited"}});
      } else if (link) {
        events->event("pair-lookup", from + " found", "pair-lookup found a code");
        reply({{"type", "pair-result"}, {"invitation", *link}});
      } else {
        events->event("pair-lookup", from + " unknown", std::string("pair-lookup ") + (code ? "an unknown code" : "without a code"));
        reply({{"type", "pair-result"}});
      }
    } else if (*type == "pair-revoke") {
      const auto link = field(frame, "invitation");
      bool revoked = false;
      if (link) {
        std::lock_guard lock(mutex);
        revoked = codes.revoke(*link, from);
      }
      events->event("pair-revoke", from + (revoked ? " withdrew" : " none"),
                    std::string("pair-revoke ") + (revoked ? "withdrew a code" : "found no code") + " for " + from);
    } else {
      // The type is the client's to choose, up to a frame's size: it neither tells the
      // events apart nor goes into the log whole.
      const auto shown = type->size() > kShownType ? type->substr(0, kShownType) + "..." : *type;
      events->event("ignored", from, "ignored " + shown + " from " + from);
    }
  }
};

Server::Server(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(std::move(options), executor)) {
  auto& o = state_->options;
  state_->udp = std::make_shared<UdpService>(executor, o.host, o.udpPort, state_->events);
  platform::WebSocketServerOptions listen;
  listen.address = o.host;
  listen.port = o.port;
  listen.certificateChain = o.certificateChain;
  listen.privateKey = o.privateKey;
  listen.maxMessageSize = kMaxFrame;
  std::weak_ptr<State> weak = state_;
  listen.onDescriptorsShort = [weak] {
    if (auto state = weak.lock()) state->shedLoggingIn();
  };
  state_->listener = platform::WebSocketListener::start(executor, listen, [weak](std::shared_ptr<platform::WebSocket> socket) {
    if (auto state = weak.lock()) state->accept(std::move(socket));
  });
  state_->udp->start();
  state_->summaryTimer = std::make_shared<asio::steady_timer>(executor);
  auto summaries = [timer = state_->summaryTimer, events = state_->events]() -> asio::awaitable<void> {
    for (;;) {
      timer->expires_after(platform::seconds(event_log::EventLog::kWindow));
      auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      events->flush(platform::uptime());
    }
  };
  asio::co_spawn(executor, std::move(summaries), asio::detached);
  state_->log("listening on " + url() + ", UDP port " + std::to_string(udpPort()));
}

Server::~Server() { stop(); }

std::string Server::url() const {
  const auto& host = state_->options.host;
  const bool secure = state_->options.certificateChain.has_value();
  const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return std::string(secure ? "wss" : "ws") + "://" + shown + ":" + std::to_string(port()) + "/zezudazudo/signal";
}

std::uint16_t Server::port() const { return state_->listener->port(); }
std::uint16_t Server::udpPort() const { return state_->udp->port(); }

void Server::stop() {
  state_->listener->stop();
  state_->udp->stop();
  state_->summaryTimer->cancel();
  std::map<std::string, std::shared_ptr<Connection>> online;
  {
    std::lock_guard lock(state_->mutex);
    online.swap(state_->online);
  }
  for (auto& [device, connection] : online) connection->socket->close(platform::websocket_close::goingAway);
}

}  // namespace signaling_server
