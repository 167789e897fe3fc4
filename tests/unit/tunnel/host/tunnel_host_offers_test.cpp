// Connection offers through the host: the service check, approval and its time-out, the
// answer, and the controller's dial that the admission lets through or not.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

#include "support/async.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"
#include "unit/tunnel/host/host_fixture.h"

namespace {

namespace asio = boost::asio;
using testing_support::HostTest;
using testing_support::ScriptedController;
using testing_support::runAwaitable;
using testing_support::waitUntil;
using tunnel::TunnelConnection;
using tunnel::TunnelEndpoint;
using tunnel::TunnelMessage;
using Kind = TunnelMessage::Kind;
using namespace std::chrono_literals;

// Waits in real time, so moving the fixture's clock_ does not bring the answer any sooner.
asio::awaitable<bool> answerAfter(double seconds, bool value) {
  asio::steady_timer timer(co_await asio::this_coro::executor, platform::seconds(seconds));
  co_await timer.async_wait(asio::use_awaitable);
  co_return value;
}

class HostOffersTest : public HostTest {
 protected:
  // Sends the offer and returns it, since the caller needs its id to find the replies.
  TunnelMessage offer(ScriptedController& from, std::optional<std::string> service) {
    auto made = message(Kind::offer, from);
    made.service = std::move(service);
    from.send(made);
    return made;
  }
  // Dials the host as `from` would after an answer; the connection, or none when the host
  // refused the handshake.
  std::shared_ptr<TunnelConnection> dial(const ScriptedController& from, const std::vector<tunnel::Candidate>& to,
                                         double timeout = 5) {
    auto endpoint = TunnelEndpoint::create(from.identity(), 0, false, {}, {}, pool_.context());
    // Kept so that the endpoint stays open after dial() returns, while the test uses the
    // connection; TearDown() closes it.
    endpoints_.push_back(endpoint);
    try {
      return runAwaitable(pool_.context().get_executor(),
                          endpoint->connect(hostIdentity_.publicKeys(), to, std::nullopt, timeout));
    } catch (const tunnel::TunnelError&) {
      // Only a TunnelError is turned into no connection. Another exception leaves dial() and fails
      // the test.
      return nullptr;
    }
  }
  void TearDown() override {
    // These endpoints run on the fixture's pool, so they are closed before the base class takes
    // its own parts down.
    for (auto& endpoint : endpoints_) endpoint->close();
    HostTest::TearDown();
  }
  std::vector<std::shared_ptr<TunnelEndpoint>> endpoints_;
};

TEST_F(HostOffersTest, AFailedServiceCheckRefusesWithoutWaiting) {
  // The check returns the reason for a refusal, or nothing when the service may be used. The
  // reason reaches the controller word for word.
  checkService_ = [](std::optional<std::string> service) -> asio::awaitable<std::optional<std::string>> {
    if (service == "capture") co_return std::string("needs-screen-recording");
    co_return std::nullopt;
  };
  // The owner would say yes, so the refusal below can come only from the service check.
  approve_ = [](tunnel::PairedDevice) -> asio::awaitable<bool> { co_return true; };
  startOnline();
  auto& phone = controller(true);
  const auto sent = offer(phone, "capture");
  const auto replies = phone.waitForReplies(sent.id);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].kind, Kind::refused);
  EXPECT_EQ(replies[0].reason, "needs-screen-recording");
  expectNoReply(phone, "none");
  EXPECT_EQ(phone.repliesTo(sent.id).size(), 1u);
  // Logged once the refusal went out.
  ASSERT_TRUE(waitUntil([&] { return !logLines("Refused ").empty(); }, 5s));
  EXPECT_EQ(logLines("Refused ").back().value, "Refused Test Phone: needs-screen-recording");
  // The check comes before the question: an offer that fails it never troubles the owner, and the
  // controller gets no waiting message.
  EXPECT_TRUE(logLines("Asking whether").empty());
}

TEST_F(HostOffersTest, ADeclinedOfferIsRefusedAfterWaiting) {
  approve_ = [](tunnel::PairedDevice) -> asio::awaitable<bool> { co_return false; };
  startOnline();
  auto& phone = controller(true);
  const auto sent = offer(phone, std::nullopt);
  // Two replies to one offer: waiting while the owner is asked, then the decision.
  const auto replies = phone.waitForReplies(sent.id, 2);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0].kind, Kind::waiting);
  EXPECT_EQ(replies[1].kind, Kind::refused);
  EXPECT_EQ(replies[1].reason, "declined");
  EXPECT_EQ(logLines("Asking whether to accept ").back().value, "Asking whether to accept Test Phone");
  ASSERT_TRUE(waitUntil([&] { return !logLines("Declined ").empty(); }, 5s));
  EXPECT_EQ(logLines("Declined ").back().value, "Declined Test Phone");
}

TEST_F(HostOffersTest, AnApprovalThatComesTooLateAdmitsNothing) {
  // One second past the 60 s that the host waits for an approval.
  approve_ = [](tunnel::PairedDevice) { return answerAfter(61, true); };
  startOnline();
  auto& phone = controller(true);
  const auto sent = offer(phone, std::nullopt);
  ASSERT_EQ(phone.waitForReplies(sent.id).size(), 1u);
  // Taken once the waiting reply is here, so the difference below is the length of the approval
  // limit without the time that setting up took. The next wait allows 65 s in order to outlast
  // that limit.
  const double waiting = elapsed();
  const auto replies = phone.waitForReplies(sent.id, 2, 65s);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_NEAR(elapsed() - waiting, 60, 1);
  EXPECT_EQ(replies[1].kind, Kind::refused);
  // The same reason as for a spoken no; the controller cannot tell a time-out from a refusal by
  // the owner.
  EXPECT_EQ(replies[1].reason, "declined");

  // The yes at 61 s changes nothing: no answer, and the host refuses the handshake.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(phone.repliesTo(sent.id).size(), 2u);
  // No answer brought any candidates, so they are taken from the host's endpoint directly. The
  // dial can reach the host and fails for want of an admission.
  EXPECT_EQ(dial(phone, host_->endpoint()->hostCandidates(), 2), nullptr);
  EXPECT_TRUE(connections().empty());
}

TEST_F(HostOffersTest, AnAcceptedOfferIsAnsweredAndItsDialBecomesAConnection) {
  startOnline();
  auto& phone = controller(true);
  struct Case {
    std::optional<std::string> asked;
    std::string answered;
  };
  // An offer that names no service is answered with screen-sharing, yet the connection's own
  // service stays empty, as the last check of the round shows.
  for (const auto& test : std::vector<Case>{{"capture", "capture"}, {std::nullopt, "screen-sharing"}}) {
    SCOPED_TRACE(test.answered);
    const auto sent = offer(phone, test.asked);
    const auto replies = phone.waitForReplies(sent.id);
    ASSERT_EQ(replies.size(), 1u) << "no waiting without an approval question";
    const auto& answer = replies[0];
    EXPECT_EQ(answer.kind, Kind::answer);
    EXPECT_EQ(answer.service, test.answered);
    ASSERT_TRUE(answer.candidates);
    // Loopback host candidates of both families, and the reflexive one the server saw.
    ASSERT_EQ(answer.candidates->size(), 3u);
    EXPECT_EQ(answer.candidates->back().kind, tunnel::Candidate::Kind::reflexive);
    EXPECT_EQ(logLines("Answering ").back().value,
              "Answering " + phone.deviceID().substr(0, 6) + " with 3 candidates");

    // Connections from earlier rounds stay in the list, so the new one is recognised by the count
    // going up by one.
    const auto before = connections().size();
    auto dialled = dial(phone, *answer.candidates);
    ASSERT_NE(dialled, nullptr);
    // The dial can finish on the controller's side before the host has reported the connection to
    // its owner.
    ASSERT_TRUE(waitUntil([&] { return connections().size() == before + 1; }, 5s));
    const auto accepted = connections().back();
    EXPECT_EQ(accepted.device.deviceID, phone.deviceID());
    EXPECT_EQ(accepted.connection->service(), test.asked);
    dialled->cancel();
  }
}

TEST_F(HostOffersTest, AHandshakeAfterTheAdmissionOrFromARemovedDeviceIsRefused) {
  startOnline();
  auto& phone = controller(true);
  auto answered = [&] {
    const auto sent = offer(phone, std::nullopt);
    const auto replies = phone.waitForReplies(sent.id);
    // ASSERT macros return without a value and cannot be used in a lambda that returns candidates,
    // so a missing answer is thrown.
    if (replies.size() != 1 || !replies[0].candidates) throw std::runtime_error("no answer");
    return *replies[0].candidates;
  };

  auto candidates = answered();
  // The admission ends at 30 s exactly: a handshake at that moment is already too late.
  clock_.advance(30);
  EXPECT_EQ(dial(phone, candidates, 2), nullptr) << "30 s after the acceptance";

  // A new offer gives a new admission, and the clock is not moved after it, so the second refusal
  // is due to the removed device and not to expiry.
  candidates = answered();
  removeDevices();
  EXPECT_EQ(dial(phone, candidates, 2), nullptr) << "removed before the handshake";
  EXPECT_TRUE(connections().empty());
}

TEST_F(HostOffersTest, LosingSignalingLeavesATunnelUntouchedAndStopEndsIt) {
  startOnline();
  auto& phone = controller(true);
  const auto sent = offer(phone, std::nullopt);
  const auto replies = phone.waitForReplies(sent.id);
  ASSERT_EQ(replies.size(), 1u);
  auto dialled = dial(phone, *replies[0].candidates);
  ASSERT_NE(dialled, nullptr);
  ASSERT_TRUE(waitUntil([&] { return connections().size() == 1; }, 5s));
  auto accepted = connections()[0].connection;

  server_->stop();
  // The first connecting report dates from startOnline(); a second one means that the host has
  // noticed the loss and is trying again.
  ASSERT_TRUE(waitUntil([&] { return countStatus(Status::connecting()) >= 2; }, 5s));

  const auto executor = pool_.context().get_executor();
  const platform::Bytes ping = platform::toBytes("still there");
  // Sent once in each direction, since either half of the tunnel could fail without the other.
  runAwaitable(executor, dialled->write(ping));
  EXPECT_EQ(runAwaitable(executor, accepted->read(ping.size())), ping);
  runAwaitable(executor, accepted->write(ping));
  EXPECT_EQ(runAwaitable(executor, dialled->read(ping.size())), ping);

  // stop() is what ends the tunnels.
  host_->stop();
  // The accepted side was never cancelled by the test, so the error comes from the host having
  // ended it.
  EXPECT_THROW(runAwaitable(executor, accepted->read(ping.size())), tunnel::TunnelError);
  dialled->cancel();
}

}  // namespace
