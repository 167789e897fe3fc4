#pragma once

// A WebSocket server on 127.0.0.1 that plays a script against each connection, for driving
// the signaling client through what a real server would never send. It records the close
// code each connection ended with.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/base64.h"
#include "platform/io_pool.h"
#include "platform/random.h"
#include "platform/url.h"
#include "platform/websocket.h"

namespace testing_support {

class ScriptedServer {
 public:
  using Socket = std::shared_ptr<platform::WebSocket>;
  using Script = std::function<boost::asio::awaitable<void>(Socket)>;

  ScriptedServer(platform::IoPool& pool, Script script, platform::WebSocketServerOptions options = {})
      : state_(std::make_shared<State>()) {
    state_->executor = pool.context().get_executor();
    state_->script = std::move(script);
    listener_ = platform::WebSocketListener::start(state_->executor, options, [state = state_](Socket socket) {
      auto run = [state, socket]() -> boost::asio::awaitable<void> {
        try {
          co_await state->script(socket);
          // The script is done; wait for the client to end the connection.
          for (;;) co_await socket->receive();
        } catch (const platform::WebSocketError& error) {
          std::lock_guard lock(state->mutex);
          state->closeCodes.push_back(error.closeCode());
        } catch (const std::exception&) {
          std::lock_guard lock(state->mutex);
          state->closeCodes.push_back(std::nullopt);
        }
      };
      boost::asio::co_spawn(state->executor, std::move(run), boost::asio::detached);
    });
  }
  ~ScriptedServer() { listener_->stop(); }

  platform::Url url() const {
    return *platform::Url::parse("ws://127.0.0.1:" + std::to_string(listener_->port()) + "/zezudazudo/signal");
  }
  // One entry per ended connection: the code of the client's close frame, if it sent one.
  std::vector<std::optional<std::uint16_t>> closeCodes() const {
    std::lock_guard lock(state_->mutex);
    return state_->closeCodes;
  }

  // Sockets are taken by value: a script runs after the call that started it has returned.
  static boost::asio::awaitable<void> sendText(Socket socket, std::string text, bool binary = false) {
    platform::WebSocketMessage message{std::move(text), binary};
    co_await socket->send(std::move(message));
  }
  // A challenge with a fresh nonce, then the hello is read and returned.
  static boost::asio::awaitable<std::string> challenge(Socket socket) {
    const auto nonce = platform::base64URLEncode(platform::randomBytes(32));
    co_await sendText(socket, R"({"type":"challenge","nonce":")" + nonce + R"("})");
    const auto hello = co_await socket->receive();
    co_return hello.data;
  }
  static boost::asio::awaitable<void> logIn(Socket socket) {
    co_await challenge(socket);
    co_await sendText(socket, R"({"type":"welcome","udpHost":"127.0.0.1","udpPort":3478})");
  }

 private:
  struct State {
    boost::asio::any_io_executor executor;
    Script script;
    mutable std::mutex mutex;
    std::vector<std::optional<std::uint16_t>> closeCodes;
  };
  std::shared_ptr<State> state_;
  std::shared_ptr<platform::WebSocketListener> listener_;
};

}  // namespace testing_support
