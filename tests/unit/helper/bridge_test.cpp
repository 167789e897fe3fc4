// The bridge between a real tunnel connection pair on loopback and a scripted TCP server:
// bytes both ways, each way of ending, the stop closure, and onEnd exactly once.

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "helper/bridge.h"
#include "platform/random.h"
#include "support/child_process.h"
#include "tunnel/tunnel_error.h"
#include "unit/helper/loopback_tcp_server.h"
#include "unit/tunnel/endpoint_fixture.h"

namespace helper {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackTcpServer;
using tunnel::testing::EndpointPair;

class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::tie(controller_, served_) = pair_.connectPair();
    ASSERT_TRUE(controller_ && served_);
  }
  // The bridge's pumps wait on the tunnel: the sessions are removed, and the pumps let go,
  // before the pool stops.
  void TearDown() override {
    controller_->cancel();
    served_->cancel();
    pair_.run(served_->statistics());
    pair_.run(controller_->statistics());
    std::this_thread::sleep_for(50ms);
  }

  Bridge::Stop bridge(std::uint16_t port) {
    return Bridge::run(served_, port, [this] { ends_.fetch_add(1); }, pair_.pool().context());
  }
  bool endedOnce() {
    const bool ended = testing_support::waitUntil([this] { return ends_.load() >= 1; }, 10s);
    std::this_thread::sleep_for(100ms);
    return ended && ends_.load() == 1;
  }
  // Everything the controller receives until the stream ends; throws when it is reset.
  platform::Bytes readToEnd() {
    platform::Bytes all;
    for (;;) {
      auto bytes = pair_.run(controller_->read(Bridge::kChunkSize));
      if (bytes.empty()) return all;
      platform::append(all, bytes);
    }
  }
  bool controllerWasReset() {
    try {
      readToEnd();
    } catch (const tunnel::TunnelError& error) {
      return error.kind() == tunnel::TunnelError::Case::closed;
    }
    return false;
  }

  EndpointPair pair_;
  std::shared_ptr<tunnel::TunnelConnection> controller_;
  std::shared_ptr<tunnel::TunnelConnection> served_;
  std::atomic<int> ends_{0};
};

TEST_F(BridgeTest, BytesGoBothWaysUnchanged) {
  LoopbackTcpServer server([](int socket) {
    // An echo that ends when the bridge does.
    std::uint8_t buffer[65536];
    for (;;) {
      const auto count = ::recv(socket, buffer, sizeof buffer, 0);
      if (count <= 0 || !LoopbackTcpServer::writeAll(socket, {buffer, static_cast<std::size_t>(count)})) return;
    }
  });
  const auto stop = bridge(server.port());
  const platform::Bytes sent = platform::randomBytes(3 * Bridge::kChunkSize + 17);
  auto writing = tunnel::testing::start(pair_, controller_->write(sent));
  platform::Bytes echoed;
  while (echoed.size() < sent.size()) platform::append(echoed, pair_.run(controller_->read(Bridge::kChunkSize)));
  writing.get();
  EXPECT_EQ(echoed, sent);
  EXPECT_EQ(ends_.load(), 0);
  stop();
  stop();
  EXPECT_TRUE(endedOnce());
  EXPECT_TRUE(controllerWasReset());
}

TEST_F(BridgeTest, TheServersLastBytesReachTheControllerBeforeTheEnd) {
  const platform::Bytes last = platform::randomBytes(Bridge::kChunkSize + 4321);
  LoopbackTcpServer server([&last](int socket) { LoopbackTcpServer::writeAll(socket, last); });
  bridge(server.port());
  EXPECT_EQ(readToEnd(), last) << "the stream ends in order behind the server's bytes";
  EXPECT_TRUE(endedOnce());
}

// A server that fails rather than finishing: the controller must not take the end for the
// server's last word.
TEST_F(BridgeTest, AServerThatResetsResetsTheTunnel) {
  LoopbackTcpServer server([](int socket) {
    std::uint8_t buffer[5];
    ::recv(socket, buffer, sizeof buffer, MSG_WAITALL);
    const linger abort{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  });
  bridge(server.port());
  pair_.run(controller_->write(platform::toBytes("hello")));
  EXPECT_TRUE(controllerWasReset());
  EXPECT_TRUE(endedOnce());
}

TEST_F(BridgeTest, TheControllersEndClosesTheServerConnection) {
  std::promise<platform::Bytes> received;
  LoopbackTcpServer server([&received](int socket) { received.set_value(LoopbackTcpServer::readAll(socket)); });
  bridge(server.port());
  pair_.run(controller_->write(platform::toBytes("hello")));
  controller_->close();
  auto future = received.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(platform::toString(future.get()), "hello");
  EXPECT_TRUE(endedOnce());
}

TEST_F(BridgeTest, NothingListeningEndsTheBridgeOnce) {
  std::uint16_t closedPort = 0;
  {
    LoopbackTcpServer probe([](int) {});
    closedPort = probe.port();
  }
  const auto stop = bridge(closedPort);
  EXPECT_TRUE(endedOnce());
  EXPECT_TRUE(controllerWasReset());
  stop();
  EXPECT_TRUE(endedOnce()) << "a stop after the end does nothing more";
}

TEST_F(BridgeTest, PortZeroMeansTheDefaultPort) {
  std::unique_ptr<LoopbackTcpServer> server;
  try {
    server = std::make_unique<LoopbackTcpServer>(
        [](int socket) { LoopbackTcpServer::writeAll(socket, platform::toBytes("RFB 003.008\n")); }, Bridge::kDefaultPort);
  } catch (const std::runtime_error&) {
    GTEST_SKIP() << "port 5900 is taken here";
  }
  bridge(0);
  EXPECT_EQ(platform::toString(readToEnd()), "RFB 003.008\n");
  EXPECT_TRUE(endedOnce());
}

TEST_F(BridgeTest, AStopBeforeTheConnectionIsReadyExchangesNothing) {
  std::promise<platform::Bytes> received;
  LoopbackTcpServer server([&received](int socket) { received.set_value(LoopbackTcpServer::readAll(socket)); });
  const auto stop = bridge(server.port());
  stop();
  // Written once the stop was asked for: whether the connection had become ready by then is
  // the machine's timing, but nothing may pass after the stop. The write itself may fail on
  // the connection the stop reset.
  try {
    pair_.run(controller_->write(platform::toBytes("late")));
  } catch (const std::exception&) {
  }
  EXPECT_TRUE(endedOnce());
  EXPECT_TRUE(controllerWasReset());
  auto future = received.get_future();
  if (future.wait_for(2s) == std::future_status::ready) {
    EXPECT_TRUE(future.get().empty());
  }
}

}  // namespace
}  // namespace helper
