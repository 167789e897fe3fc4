#pragma once

// A controller for driving the tunnel host through a signaling server: it logs in with an
// identity of its own, sends signed bodies made by hand (also ones that are broken on
// purpose), and keeps every message forwarded to it, verified with the host's keys.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/io_pool.h"
#include "platform/url.h"
#include "platform/websocket.h"
#include "support/async.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/envelope.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/signaling/tunnel_message.h"

namespace testing_support {

class ScriptedController {
 public:
  // One that does not `read` leaves every message forwarded to it unread.
  ScriptedController(platform::IoPool& pool, const platform::Url& url, tunnel::DeviceIdentity identity,
                     tunnel::PeerKeys hostKeys, bool read = true)
      : identity_(std::move(identity)), state_(std::make_shared<State>()) {
    state_->hostKeys = std::move(hostKeys);
    const auto executor = pool.context().get_executor();
    executor_ = executor;
    socket_ = runAwaitable(executor, platform::connectWebSocket(executor, url.text()));
    runAwaitable(executor, logIn());
    if (read) boost::asio::co_spawn(executor, receive(socket_, state_), boost::asio::detached);
  }
  ~ScriptedController() { socket_->close(platform::websocket_close::normal); }
  ScriptedController(const ScriptedController&) = delete;
  ScriptedController& operator=(const ScriptedController&) = delete;

  const tunnel::DeviceIdentity& identity() const { return identity_; }
  std::string deviceID() const { return identity_.deviceID(); }

  // Forwards `body` to `to` as it stands.
  void sendBody(const std::string& to, const std::string& ref, const tunnel::SignedBody& body) {
    tunnel::Envelope envelope;
    envelope.type = "send";
    envelope.to = to;
    envelope.ref = ref;
    envelope.body = body;
    sendEnvelope(envelope);
  }
  // Forwards each of `bodies` to `to` as it stands, one right after another, `perSecond` of
  // them a second (as fast as the connection takes them when 0).
  void sendBodies(const std::string& to, const std::vector<tunnel::SignedBody>& bodies, double perSecond = 0) {
    std::vector<std::string> frames;
    frames.reserve(bodies.size());
    for (const auto& body : bodies) {
      tunnel::Envelope envelope;
      envelope.type = "send";
      envelope.to = to;
      envelope.ref = "r";
      envelope.body = body;
      frames.push_back(envelope.encode());
    }
    // A sanitizer build on two busy cores takes minutes to hand thirty thousand frames on.
    runAwaitable(executor_, sendFrames(socket_, std::move(frames), perSecond), std::chrono::seconds(360));
  }
  // Signed with `signer`, this controller's own identity unless given.
  void send(const tunnel::TunnelMessage& message, const tunnel::DeviceIdentity* signer = nullptr) {
    sendBody(message.to, message.id, message.signedBy(signer ? *signer : identity_));
  }

  // The messages forwarded to this controller with `id`, in the order they came.
  std::vector<tunnel::TunnelMessage> repliesTo(const std::string& id) const {
    std::lock_guard lock(state_->mutex);
    std::vector<tunnel::TunnelMessage> found;
    for (const auto& message : state_->received) {
      if (message.id == id) found.push_back(message);
    }
    return found;
  }
  // Waits until `count` messages with `id` have come; those that came by then.
  std::vector<tunnel::TunnelMessage> waitForReplies(const std::string& id, std::size_t count = 1,
                                                    std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, limit, [&] { return countOf(id) >= count; });
    std::vector<tunnel::TunnelMessage> found;
    for (const auto& message : state_->received) {
      if (message.id == id) found.push_back(message);
    }
    return found;
  }
  // Forwarded messages whose signature did not verify with the host's keys.
  int unverified() const {
    std::lock_guard lock(state_->mutex);
    return state_->unverified;
  }

 private:
  struct State {
    tunnel::PeerKeys hostKeys;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<tunnel::TunnelMessage> received;
    int unverified = 0;
  };

  std::size_t countOf(const std::string& id) const {
    std::size_t count = 0;
    for (const auto& message : state_->received) count += message.id == id ? 1 : 0;
    return count;
  }

  // The frames are the coroutine's own: it goes on after a caller that stopped waiting for it.
  static boost::asio::awaitable<void> sendFrames(std::shared_ptr<platform::WebSocket> socket,
                                                 std::vector<std::string> frames, double perSecond) {
    const auto started = std::chrono::steady_clock::now();
    boost::asio::steady_timer pace(co_await boost::asio::this_coro::executor);
    for (std::size_t i = 0; i < frames.size(); ++i) {
      if (perSecond > 0 && i % 64 == 0) {
        pace.expires_at(started + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(i) / perSecond)));
        co_await pace.async_wait(boost::asio::use_awaitable);
      }
      platform::WebSocketMessage message;
      message.data = frames[i];
      co_await socket->send(std::move(message));
    }
  }

  void sendEnvelope(const tunnel::Envelope& envelope) {
    runAwaitable(executor_, socket_->send(platform::WebSocketMessage{envelope.encode(), false}));
  }

  boost::asio::awaitable<void> logIn() {
    const auto challenge = tunnel::Envelope::decode((co_await socket_->receive()).data);
    platform::Bytes login = platform::toBytes(tunnel::SignalingClient::loginContext);
    platform::append(login, *platform::base64URLDecode(*challenge.nonce));
    tunnel::Envelope hello;
    hello.type = "hello";
    hello.device = identity_.deviceID();
    hello.signing = platform::base64URLEncode(identity_.publicKeys().signing);
    hello.agreement = platform::base64URLEncode(identity_.publicKeys().agreement);
    hello.signature = platform::base64URLEncode(identity_.sign(login));
    platform::WebSocketMessage frame{hello.encode(), false};
    co_await socket_->send(std::move(frame));
    const auto welcome = tunnel::Envelope::decode((co_await socket_->receive()).data);
    if (welcome.type != "welcome") throw std::runtime_error("the controller was not welcomed");
  }

  static boost::asio::awaitable<void> receive(std::shared_ptr<platform::WebSocket> socket,
                                              std::shared_ptr<State> state) {
    try {
      for (;;) {
        const auto envelope = tunnel::Envelope::decode((co_await socket->receive()).data);
        if (envelope.type != "message" || !envelope.body) continue;
        const auto message = tunnel::TunnelMessage::verified(*envelope.body, state->hostKeys);
        std::lock_guard lock(state->mutex);
        if (message) {
          state->received.push_back(*message);
        } else {
          ++state->unverified;
        }
        state->changed.notify_all();
      }
    } catch (...) {
    }
  }

  tunnel::DeviceIdentity identity_;
  std::shared_ptr<State> state_;
  std::shared_ptr<platform::WebSocket> socket_;
  boost::asio::any_io_executor executor_;
};

}  // namespace testing_support
