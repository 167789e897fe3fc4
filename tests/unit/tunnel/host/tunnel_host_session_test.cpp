// The host's signaling session in real time: attempts, their waits and what each reports.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "unit/tunnel/host/host_fixture.h"
#include "unit/tunnel/signaling/scripted_server.h"

namespace {

using testing_support::HostTest;
using testing_support::waitUntil;
using namespace std::chrono_literals;

class HostSessionTest : public HostTest {
 protected:
  std::vector<double> attemptTimes() const {
    std::vector<double> times;
    for (const auto& status : statuses()) {
      if (status.value == Status::connecting()) times.push_back(status.at);
    }
    return times;
  }
  platform::Url urlOnPort(std::uint16_t port) const {
    return *platform::Url::parse("ws://127.0.0.1:" + std::to_string(port) + "/zezudazudo/signal");
  }
};

TEST_F(HostSessionTest, FailedAttemptsWaitLongerEachTime) {
  makeHost(urlOnPort(unusedPort()));
  host_->start();
  host_->start();
  ASSERT_TRUE(waitUntil([&] { return attemptTimes().size() >= 6; }, 40s));
  std::this_thread::sleep_for(300ms);

  // Each wait runs from one attempt's failure to the next attempt.
  const auto times = attemptTimes();
  ASSERT_EQ(times.size(), 6u) << "one chain of attempts";
  std::vector<double> failures;
  for (const auto& status : statuses()) {
    if (status.value.kind == Status::Case::offline) failures.push_back(status.at);
  }
  ASSERT_GE(failures.size(), 5u);
  const double expected[] = {1, 2, 4, 8, 16};
  for (std::size_t i = 0; i < 5; ++i) EXPECT_NEAR(times[i + 1] - failures[i], expected[i], 0.3) << "wait " << i;

  // Each failed attempt: one log line, one offline report with the same text, in that order.
  const auto closed = logLines("Signaling closed: ");
  std::vector<std::string> offline;
  for (const auto& status : statuses()) {
    if (status.value.kind == Status::Case::offline) offline.push_back(status.value.reason);
  }
  ASSERT_EQ(closed.size(), 6u);
  ASSERT_EQ(offline.size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(closed[i].value, "Signaling closed: " + offline[i]);
    EXPECT_EQ(offline[i].rfind("Signaling: ", 0), 0u) << offline[i];
  }
}

TEST_F(HostSessionTest, TheWaitsStopGrowingAtThirtySteps) {
  // The same schedule in tenths of a second, far enough to reach its ceiling.
  retryStep_ = 0.1;
  makeHost(urlOnPort(unusedPort()));
  host_->start();
  ASSERT_TRUE(waitUntil([&] { return attemptTimes().size() >= 8; }, 30s));
  const auto times = attemptTimes();
  const double expected[] = {0.1, 0.2, 0.4, 0.8, 1.6, 3.0, 3.0};
  for (std::size_t i = 0; i < 7; ++i) EXPECT_NEAR(times[i + 1] - times[i], expected[i], 0.3) << "wait " << i;
}

TEST_F(HostSessionTest, AWelcomeMakesTheNextWaitOneSecond) {
  const auto port = unusedPort();
  makeHost(urlOnPort(port));
  host_->start();
  // Three failures: the next wait would be 4 s. The fourth attempt finds the server.
  ASSERT_TRUE(waitUntil([&] { return attemptTimes().size() >= 3; }, 10s));
  auto server = startServer(port);
  ASSERT_TRUE(waitForStatus(Status::online(), 10s));

  // The server goes away and comes back on the same port.
  const auto before = statuses().size();
  server->stop();
  server.reset();
  ASSERT_TRUE(waitUntil([&] { return statuses().size() > before; }, 5s));
  const auto lost = statuses()[before];
  EXPECT_EQ(lost.value.kind, Status::Case::offline);
  server = startServer(port);
  ASSERT_TRUE(waitUntil([&] { return countStatus(Status::online()) == 2; }, 10s));

  const auto all = statuses();
  ASSERT_GT(all.size(), before + 1);
  EXPECT_EQ(all[before + 1].value, Status::connecting());
  EXPECT_NEAR(all[before + 1].at - lost.at, 1.0, 0.4);
  // The line is written just after the report, which the wait above saw.
  EXPECT_TRUE(waitUntil([&] { return logLines("Signaling online").size() >= 2; }, 5s));
  EXPECT_EQ(logLines("Signaling online").size(), 2u);
}

TEST_F(HostSessionTest, ReplacedEndsTheRetries) {
  startOnline();
  // Another copy of the program logs in with the same identity.
  auto copy = tunnel::SignalingClient::make(urlOf(*server_), hostIdentity_, {pool_.context().get_executor(), {}});
  testing_support::runAwaitable(pool_.context().get_executor(),
                                copy->connect([](tunnel::SignalingClient::Incoming) {}, [](std::exception_ptr) {}));
  ASSERT_TRUE(waitForStatus(Status::offline("replaced"), 5s));
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(attemptTimes().size(), 1u);
  EXPECT_EQ(statuses().back().value, Status::offline("replaced"));
  EXPECT_EQ(logLines("Signaling closed: ").back().value, "Signaling closed: Signaling: replaced");

  // start() logs in again at once, replacing the copy in turn.
  host_->start();
  ASSERT_TRUE(waitUntil([&] { return countStatus(Status::online()) == 2; }, 5s));
  copy->close();
}

TEST_F(HostSessionTest, StopWhileOnlineReportsNothing) {
  startOnline();
  const auto before = statuses().size();
  host_->stop();
  ASSERT_TRUE(waitUntil([&] { return !logLines("Signaling closed: ").empty(); }, 5s));
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(statuses().size(), before);
  EXPECT_EQ(logLines("Signaling closed: ").size(), 1u);
  EXPECT_EQ(logLines("Signaling closed: ")[0].value, "Signaling closed: no error");
  // A stopped host stays stopped.
  host_->start();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(statuses().size(), before);
}

TEST_F(HostSessionTest, StopDuringAWaitEndsTheChain) {
  makeHost(urlOnPort(unusedPort()));
  host_->start();
  // Stopped while waiting 2 s after the second failure.
  ASSERT_TRUE(waitUntil([&] { return logLines("Signaling closed: ").size() >= 2; }, 5s));
  std::this_thread::sleep_for(200ms);
  host_->stop();
  const auto before = statuses().size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(statuses().size(), before);
}

TEST_F(HostSessionTest, AnAttemptThatLogsInAfterStopIsDropped) {
  namespace asio = boost::asio;
  // A server that takes a second to welcome: stop() comes while the host is logging in.
  testing_support::ScriptedServer slow(pool_, [](testing_support::ScriptedServer::Socket socket) -> asio::awaitable<void> {
    co_await testing_support::ScriptedServer::challenge(socket);
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await pause.async_wait(asio::use_awaitable);
    co_await testing_support::ScriptedServer::sendText(socket, R"({"type":"welcome","udpHost":"127.0.0.1","udpPort":3478})");
  });
  makeHost(slow.url());
  host_->start();
  ASSERT_TRUE(waitForStatus(Status::connecting()));
  host_->stop();
  // The welcome comes, and the host closes that session without a word to its owner.
  ASSERT_TRUE(waitUntil([&] { return !slow.closeCodes().empty(); }, 5s));
  EXPECT_EQ(slow.closeCodes()[0], std::optional<std::uint16_t>(platform::websocket_close::normal));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(statuses().size(), 1u);
  EXPECT_EQ(logLines("Signaling online").size(), 0u);
}

}  // namespace
