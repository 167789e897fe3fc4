#pragma once

// The model serving real tunnel connections on loopback, with a screen service of the
// test's own that records each connection it is handed; the bridge is the real one.

// Before Qt's headers, whose emit macro would take a function of the tunnel's for itself.
#include "unit/tunnel/endpoint_fixture.h"

#include <boost/asio/post.hpp>

#include <deque>
#include <mutex>

#include "helper/bridge.h"
#include "platform/once.h"
#include "tunnel/tunnel_error.h"
#include "unit/helper/model_fixture.h"

namespace helper::testing {

using Connection = std::shared_ptr<tunnel::TunnelConnection>;

// One connection handed to the screen service. Like the real one, its stop only asks for
// the end, which comes afterwards from another thread.
struct Served {
  Connection connection;
  std::function<void(std::optional<std::string>)> end;
  std::atomic<int> stops{0};
  platform::Once ended;
  void finish(std::optional<std::string> failure = std::nullopt) {
    if (ended.claim()) end(std::move(failure));
  }
};

class ServingFixture : public ModelFixture {
 protected:
  void TearDown() override {
    for (auto& [controller, served] : pairs_) {
      controller->cancel();
      served->cancel();
    }
    ModelFixture::TearDown();
  }

  HelperModel& make(std::optional<std::uint16_t> port = std::nullopt) {
    if (port) environment_.set(kTargetPortVariable, std::to_string(*port));
    return ModelFixture::make([this](HelperModelOptions& options) {
      options.screenService = [this](Connection connection, std::function<void(std::optional<std::string>)> end) {
        auto served = std::make_shared<Served>();
        served->connection = std::move(connection);
        served->end = std::move(end);
        {
          std::lock_guard lock(mutex_);
          served_.push_back(served);
        }
        return [this, served] {
          served->stops.fetch_add(1);
          boost::asio::post(endpoints_.pool().context(), [served] { served->finish(); });
        };
      };
      if (views_) options.windows = views_;
    });
  }
  // A confirmed tunnel connection that asked for `service`; the controller's end beside it.
  std::pair<Connection, Connection> connection(std::optional<std::string> service) {
    auto [controller, served] = endpoints_.connectPair();
    served->setService(std::move(service));
    pairs_.emplace_back(controller, served);
    return {controller, served};
  }
  std::shared_ptr<Served> served(std::size_t n) {
    std::lock_guard lock(mutex_);
    return n < served_.size() ? served_[n] : nullptr;
  }
  std::size_t servedCount() {
    std::lock_guard lock(mutex_);
    return served_.size();
  }
  // Whether the controller's stream was reset, rather than ended in order.
  bool wasReset(const Connection& controller) {
    try {
      while (!endpoints_.run(controller->read(Bridge::kChunkSize)).empty()) {
      }
    } catch (const tunnel::TunnelError& error) {
      return error.kind() == tunnel::TunnelError::Case::closed;
    }
    return false;
  }

  tunnel::testing::EndpointPair endpoints_;
  std::vector<std::pair<Connection, Connection>> pairs_;
  std::mutex mutex_;
  std::deque<std::shared_ptr<Served>> served_;
  // The windows the model shows, when a test has real ones.
  ModelWindows* views_ = nullptr;
};

}  // namespace helper::testing
