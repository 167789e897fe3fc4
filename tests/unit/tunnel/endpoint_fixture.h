#pragma once

// Two endpoints in one process on loopback: an answering one that authorises the dialing
// one's key, and a dialing one. Each keeps its log lines and the answering one the
// connections it was handed.

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/io_pool.h"
#include "support/async.h"
#include "support/child_process.h"
#include "tunnel/candidate.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"

namespace tunnel {

// Reaches the endpoint's two diagnostic settings.
struct TunnelEndpointTesting {
  static void dropHandshakesFromItsOwnPort(TunnelEndpoint& endpoint) { endpoint.dropsHandshakesFromItsOwnPort_ = true; }
};

namespace testing {

class LogLines {
 public:
  TunnelEndpoint::Log sink() {
    return [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool contains(const std::string& line) const {
    const auto all = lines();
    return std::find(all.begin(), all.end(), line) != all.end();
  }
  bool containsPrefix(const std::string& prefix) const {
    for (const auto& line : lines()) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class EndpointPair {
 public:
  explicit EndpointPair(std::size_t threads = 4) : pool_(threads) {
    answer = TunnelEndpoint::create(
        answerIdentity, 0, true,
        [agreement = dialIdentity.publicKeys().agreement](platform::ByteView key) {
          return std::equal(key.begin(), key.end(), agreement.begin(), agreement.end());
        },
        [this](std::shared_ptr<TunnelConnection> connection) {
          std::lock_guard lock(mutex_);
          accepted_.push_back(std::move(connection));
          changed_.notify_all();
        },
        pool_.context());
    answer->setLog(answerLog.sink());
    dial = TunnelEndpoint::create(dialIdentity, 0, true, {}, {}, pool_.context());
    dial->setLog(dialLog.sink());
  }

  ~EndpointPair() {
    {
      std::lock_guard lock(mutex_);
      accepted_.clear();
    }
    if (answer) answer->close();
    if (dial) dial->close();
    answer.reset();
    dial.reset();
    pool_.stop();
  }

  template <typename T>
  T run(boost::asio::awaitable<T> work, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return testing_support::runAwaitable(pool_.context().get_executor(), std::move(work), limit);
  }

  std::vector<Candidate> answerCandidates() const {
    return {Candidate(Candidate::Kind::host, "127.0.0.1", answer->localPort())};
  }

  std::shared_ptr<TunnelConnection> connect(double timeout = 5.0) {
    return run(dial->connect(answerIdentity.publicKeys(), answerCandidates(), std::nullopt, timeout));
  }

  // The n-th connection handed to the answering side's owner (0 = the first).
  std::shared_ptr<TunnelConnection> accepted(std::size_t n = 0,
                                             std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return accepted_.size() > n; });
    return accepted_.size() > n ? accepted_[n] : nullptr;
  }
  std::size_t acceptedCount() {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }

  // A connected pair: the dialing side's connection and the answering side's.
  std::pair<std::shared_ptr<TunnelConnection>, std::shared_ptr<TunnelConnection>> connectPair() {
    // The answering side hands its connection out at the first data packet, which may come
    // after the dial has returned.
    const std::size_t before = acceptedCount();
    auto dialed = connect();
    return {dialed, accepted(before)};
  }

  platform::IoPool& pool() { return pool_; }

  DeviceIdentity answerIdentity;
  DeviceIdentity dialIdentity;
  LogLines answerLog;
  LogLines dialLog;
  std::shared_ptr<TunnelEndpoint> answer;
  std::shared_ptr<TunnelEndpoint> dial;

 private:
  platform::IoPool pool_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::shared_ptr<TunnelConnection>> accepted_;
};

// Starts a coroutine on the pair's pool and leaves it running.
template <typename T>
std::future<T> start(EndpointPair& pair, boost::asio::awaitable<T> work) {
  return boost::asio::co_spawn(pair.pool().context(), std::move(work), boost::asio::use_future);
}

// The error a coroutine ends with; fails the test when it ends without one.
template <typename T>
TunnelError errorOf(EndpointPair& pair, boost::asio::awaitable<T> work,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  try {
    pair.run(std::move(work), limit);
  } catch (const TunnelError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return TunnelError::invalidMessage("none");
}

}  // namespace testing
}  // namespace tunnel
