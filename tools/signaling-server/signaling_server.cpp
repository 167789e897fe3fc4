#include "signaling-server/signaling_server.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "platform/base64.h"
#include "platform/clocks.h"
#include "platform/random.h"
#include "tunnel/peer_keys.h"
#include "tunnel/signaling/pairing_invitation.h"

namespace signaling_server {
namespace {

namespace asio = boost::asio;
using nlohmann::ordered_json;

constexpr std::string_view kLoginContext = "zezudazudo-signal-v1:";
constexpr std::size_t kNonceSize = 32;
constexpr std::size_t kMaxFrame = 65536;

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

struct Connection {
  std::shared_ptr<platform::WebSocket> socket;
  std::string id;  // a number of this server's own, for lookup limits
  std::string device;
};

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
  Options options;
  asio::any_io_executor executor;
  std::shared_ptr<platform::WebSocketListener> listener;
  std::shared_ptr<UdpService> udp;
  std::atomic<std::uint64_t> connections{0};

  std::mutex mutex;
  std::map<std::string, std::shared_ptr<Connection>> online;
  PairingCodes codes;

  State(Options o, asio::any_io_executor e) : options(std::move(o)), executor(e), codes(options.codes) {}

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  static asio::awaitable<void> send(Connection& connection, const ordered_json& frame) {
    platform::WebSocketMessage message{frame.dump(), false};
    co_await connection.socket->send(std::move(message));
  }

  void accept(std::shared_ptr<platform::WebSocket> socket) {
    auto connection = std::make_shared<Connection>();
    connection->socket = std::move(socket);
    connection->id = std::to_string(++connections);
    auto self = shared_from_this();
    auto run = [self, connection]() -> asio::awaitable<void> { co_await self->serve(connection); };
    asio::co_spawn(executor, std::move(run), asio::detached);
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> connection) {
    const auto address = connection->socket->remoteAddress();
    try {
      if (!co_await logIn(connection)) co_return;
      log("login " + connection->device + " from " + address);
      for (;;) {
        const auto message = co_await connection->socket->receive();
        co_await handle(connection, message.data);
      }
    } catch (const std::exception&) {
      std::lock_guard lock(mutex);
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
      log("login refused from " + connection.socket->remoteAddress() + ": " + refusal);
      const ordered_json refused{{"type", "error"}, {"code", "unauthorized"}};
      co_await send(connection, refused);
      connection.socket->close(platform::websocket_close::policyViolation);
      co_return false;
    }

    if (options.loginDumpDirectory) dumpLogin(*device, nonce, *signingKey, *signatureBytes);
    connection.device = *device;
    std::shared_ptr<Connection> older;
    {
      std::lock_guard lock(mutex);
      auto& slot = online[*device];
      older = slot;
      slot = owned;
    }
    co_return co_await finishLogIn(connection, older);
  }

  asio::awaitable<bool> finishLogIn(Connection& connection, std::shared_ptr<Connection> older) {
    if (older) {
      log("replaced " + connection.device);
      try {
        const ordered_json replaced{{"type", "error"}, {"code", "replaced"}};
        co_await send(*older, replaced);
      } catch (const std::exception&) {
      }
      older->socket->close(platform::websocket_close::normal);
    }
    const ordered_json welcome{{"type", "welcome"}, {"udpHost", options.host}, {"udpPort", udp->port()}};
    co_await send(connection, welcome);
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

  asio::awaitable<void> handle(const std::shared_ptr<Connection>& connection, const std::string& text) {
    const ordered_json frame = ordered_json::parse(text, nullptr, false);
    const auto type = frame.is_object() ? field(frame, "type") : std::nullopt;
    if (!type) {
      log("ignored a frame that is not an envelope from " + connection->device);
      co_return;
    }
    const auto ref = field(frame, "ref");
    auto reply = [&](ordered_json answer) -> ordered_json {
      if (ref) answer["ref"] = *ref;
      return answer;
    };
    const auto& from = connection->device;

    if (*type == "send") {
      const auto to = field(frame, "to");
      const auto body = frame.find("body");
      const bool bodyOk = body != frame.end() && body->is_object() && field(*body, "payload") && field(*body, "signature");
      if (!to || !bodyOk) {
        log("refused a malformed send from " + from);
        const ordered_json badRequest = reply({{"type", "error"}, {"code", "bad-request"}});
        co_await send(*connection, badRequest);
        co_return;
      }
      const ordered_json forwarded = {{"type", "message"}, {"from", from}, {"body", *body}};
      auto target = connectionOf(*to);
      if (!target) {
        log("offline " + shortID(from) + " -> " + shortID(*to));
        const ordered_json offline = reply({{"type", "error"}, {"code", "offline"}});
        co_await send(*connection, offline);
        co_return;
      }
      if (forwarded.dump().size() > kMaxFrame) {
        log("refused an oversized send from " + from);
        const ordered_json tooLarge = reply({{"type", "error"}, {"code", "too-large"}});
        co_await send(*connection, tooLarge);
        co_return;
      }
      log("forward " + shortID(from) + " -> " + shortID(*to));
      bool delivered = true;
      try {
        co_await send(*target, forwarded);
      } catch (const std::exception&) {
        delivered = false;  // the addressee left while the message was on its way
      }
      if (!delivered) {
        const ordered_json gone = reply({{"type", "error"}, {"code", "offline"}});
        co_await send(*connection, gone);
      }
    } else if (*type == "relay") {
      const platform::Bytes session = platform::randomBytes(16);
      udp->addSession(session);
      log("relay ticket for " + from);
      const ordered_json ticket = reply({{"type", "relay"},
                                        {"session", platform::base64URLEncode(session)},
                                        {"udpHost", options.host},
                                        {"udpPort", udp->port()}});
      co_await send(*connection, ticket);
    } else if (*type == "pair-register") {
      const auto link = field(frame, "invitation");
      const auto invitation = link ? tunnel::PairingInvitation::fromText(*link) : std::nullopt;
      // Only the inviting device may publish a code for its own link.
      if (!invitation || invitation->deviceID() != from) {
        log("pair-register refused for " + from);
        const ordered_json noCode = reply({{"type", "pair-code"}});
        co_await send(*connection, noCode);
        co_return;
      }
      std::string code;
      {
        std::lock_guard lock(mutex);
        code = codes.registerLink(*link, from, platform::uptime());
      }
      // Codes and links open an invitation while they live: the log names neither.
      log("pair-register a code for " + from);
      const ordered_json assigned = reply({{"type", "pair-code"}, {"code", code}});
      co_await send(*connection, assigned);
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
        log("pair-lookup rate-limited for " + connection->socket->remoteAddress());
        const ordered_json limited = reply({{"type", "pair-result"}, {"code", "rate-limited"}});
        co_await send(*connection, limited);
      } else if (link) {
        log("pair-lookup found a code");
        const ordered_json found = reply({{"type", "pair-result"}, {"invitation", *link}});
        co_await send(*connection, found);
      } else {
        log(std::string("pair-lookup ") + (code ? "an unknown code" : "without a code"));
        const ordered_json unknown = reply({{"type", "pair-result"}});
        co_await send(*connection, unknown);
      }
    } else if (*type == "pair-revoke") {
      const auto link = field(frame, "invitation");
      bool revoked = false;
      if (link) {
        std::lock_guard lock(mutex);
        revoked = codes.revoke(*link, from);
      }
      log(std::string("pair-revoke ") + (revoked ? "withdrew a code" : "found no code") + " for " + from);
    } else {
      log("ignored " + *type + " from " + from);
    }
  }
};

Server::Server(asio::any_io_executor executor, Options options)
    : state_(std::make_shared<State>(std::move(options), executor)) {
  auto& o = state_->options;
  state_->udp = std::make_shared<UdpService>(executor, o.host, o.udpPort, [state = state_.get()](const std::string& line) {
    state->log(line);
  });
  platform::WebSocketServerOptions listen;
  listen.address = o.host;
  listen.port = o.port;
  listen.certificateChain = o.certificateChain;
  listen.privateKey = o.privateKey;
  listen.maxMessageSize = kMaxFrame;
  std::weak_ptr<State> weak = state_;
  state_->listener = platform::WebSocketListener::start(executor, listen, [weak](std::shared_ptr<platform::WebSocket> socket) {
    if (auto state = weak.lock()) state->accept(std::move(socket));
  });
  state_->udp->start();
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
  std::map<std::string, std::shared_ptr<Connection>> online;
  {
    std::lock_guard lock(state_->mutex);
    online.swap(state_->online);
  }
  for (auto& [device, connection] : online) connection->socket->close(platform::websocket_close::goingAway);
}

}  // namespace signaling_server
