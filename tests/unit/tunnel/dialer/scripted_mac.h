#pragma once

// A Mac for driving the dialer through a signaling server: logged in with an identity of
// its own, it keeps every message forwarded to it (read without any check) and answers
// each with the messages its script returns, signed with its key.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/clocks.h"
#include "platform/io_pool.h"
#include "platform/url.h"
#include "support/async.h"
#include "tunnel/device_identity.h"
#include "tunnel/signaling/signaling_client.h"
#include "tunnel/signaling/tunnel_message.h"

namespace testing_support {

class ScriptedMac {
 public:
  using Script = std::function<std::vector<tunnel::TunnelMessage>(const tunnel::TunnelMessage& request)>;

  ScriptedMac(platform::IoPool& pool, const platform::Url& url, Script script, tunnel::DeviceIdentity identity = {})
      : identity_(std::move(identity)), state_(std::make_shared<State>()) {
    state_->script = std::move(script);
    const auto executor = pool.context().get_executor();
    executor_ = executor;
    client_ = tunnel::SignalingClient::make(url, identity_, {executor, {}});
    std::weak_ptr<tunnel::SignalingClient> weak = client_;
    tunnel::SignalingClient::MessageHandler handler = [state = state_, weak,
                                                       executor](tunnel::SignalingClient::Incoming incoming) {
      const auto request = tunnel::TunnelMessage::peek(incoming.body);
      if (!request) return;
      std::vector<tunnel::TunnelMessage> replies;
      {
        std::lock_guard lock(state->mutex);
        state->requests.push_back(*request);
        if (state->script) replies = state->script(*request);
      }
      if (auto client = weak.lock()) boost::asio::co_spawn(executor, sendAll(client, replies), boost::asio::detached);
    };
    runAwaitable(executor, client_->connect(std::move(handler), [](std::exception_ptr) {}));
  }
  ~ScriptedMac() { client_->close(); }
  ScriptedMac(const ScriptedMac&) = delete;
  ScriptedMac& operator=(const ScriptedMac&) = delete;

  const tunnel::DeviceIdentity& identity() const { return identity_; }
  // Sends outside the script, when the test decides.
  void send(const tunnel::TunnelMessage& message) {
    runAwaitable(executor_, sendAll(client_, {message}));
  }
  std::vector<tunnel::TunnelMessage> requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

  // A reply of `kind` to `request`, written now by `wallClock`.
  tunnel::TunnelMessage replyTo(const tunnel::TunnelMessage& request, tunnel::TunnelMessage::Kind kind,
                                const platform::Clock& wallClock = platform::wallTime) const {
    tunnel::TunnelMessage reply;
    reply.kind = kind;
    reply.from = identity_.deviceID();
    reply.to = request.from;
    reply.time = wallClock();
    reply.id = request.id;
    return reply;
  }

 private:
  struct State {
    std::mutex mutex;
    Script script;
    std::vector<tunnel::TunnelMessage> requests;
  };

  // One after the other, so that they arrive in the script's order.
  static boost::asio::awaitable<void> sendAll(std::shared_ptr<tunnel::SignalingClient> client,
                                              std::vector<tunnel::TunnelMessage> replies) {
    for (const auto& reply : replies) co_await client->send(reply);
  }

  tunnel::DeviceIdentity identity_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<State> state_;
  std::shared_ptr<tunnel::SignalingClient> client_;
};

}  // namespace testing_support
