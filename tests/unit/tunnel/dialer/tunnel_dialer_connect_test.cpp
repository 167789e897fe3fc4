/*
 * Runs the dialer end to end against an in-process signaling server, from the offer through the
 * Mac's scripted replies to a working tunnel or an error. The fixture owns the server, the Mac's
 * endpoint and both identities; a test starts a ScriptedMac, calls connect() and inspects the
 * future, the callback counters, the log and the offer the Mac received. Approval deadlines follow
 * a manual clock, while network traffic and polling take real time. Callbacks arrive on pool
 * threads, so what they share with the test is atomic or guarded by the mutex.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/date.h"
#include "platform/io_pool.h"
#include "signaling-server/signaling_server.h"
#include "support/async.h"
#include "support/child_process.h"
#include "support/manual_clock.h"
#include "tunnel/dialer/tunnel_dialer.h"
#include "tunnel/tunnel_connection.h"
#include "tunnel/tunnel_endpoint.h"
#include "tunnel/tunnel_error.h"
#include "unit/tunnel/dialer/scripted_mac.h"

// The Mac here is a scripted signaling peer with a plain endpoint beside it that accepts
// the controller's key: the dialer's side of the road without a tunnel host.

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing_support::ManualClock;
using testing_support::ScriptedMac;
using testing_support::waitUntil;
using tunnel::Candidate;
using tunnel::TunnelConnection;
using tunnel::TunnelError;
using tunnel::TunnelMessage;
using Kind = TunnelMessage::Kind;
using Result = std::shared_ptr<TunnelConnection>;

// The scripted Mac and macEndpoint_ use the same identity, so an answer that lists the endpoint's
// candidates leads the dialer to a peer with the keys it expects. A test must call startMac before
// connect if the offer is to reach anyone.
class DialerConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<signaling_server::Server>(pool_.context().get_executor(), signaling_server::Options{});
    // The server's address is known only once it exists, so the member's initial URL is replaced
    // here, before a test can connect.
    url_ = *platform::Url::parse(server_->url());
    macEndpoint_ = tunnel::TunnelEndpoint::create(
        macIdentity(), 0, true,
        [keys = controller_.publicKeys()](platform::ByteView key) {
          // The four-iterator form of std::equal also compares lengths, so a key that is merely a
          // prefix of the controller's agreement key is refused.
          return std::equal(key.begin(), key.end(), keys.agreement.begin(), keys.agreement.end());
        },
        [this](std::shared_ptr<TunnelConnection> connection) {
          // Keeping the pointer holds the Mac's side of the connection for the test; it is stored
          // under the mutex because the test thread reads the list too.
          std::lock_guard lock(mutex_);
          accepted_.push_back(std::move(connection));
        },
        pool_.context());
  }
  // Takes things down from the users to what they use: connections, then the endpoint, then the
  // Mac's signaling client, then the server. The pool goes last because the others do their work
  // on it.
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      for (auto& connection : accepted_) connection->cancel();
      accepted_.clear();
    }
    macEndpoint_->close();
    mac_.reset();
    server_->stop();
    pool_.stop();
  }

  const tunnel::DeviceIdentity& macIdentity() const { return macIdentity_; }
  // The new Mac is constructed before the assignment destroys an earlier one, so for a moment both
  // exist under the same identity. Scripts reach mac_ through reply(), so an offer may arrive only
  // after this method has returned.
  ScriptedMac& startMac(ScriptedMac::Script script) {
    mac_ = std::make_unique<ScriptedMac>(pool_, url_, std::move(script), macIdentity_);
    return *mac_;
  }
  // Writes by the fixture's clock, as a Mac whose clock agrees with the controller's.
  TunnelMessage reply(const TunnelMessage& offer, Kind kind) const {
    // Using the manual clock matters after advance(): a reply stamped with real time would drift
    // away from the dialer's idea of now and could be rejected as stale.
    return mac_->replyTo(offer, kind, clock_.clock());
  }
  // Echoes the requested service, so a capture request is answered with capture and passes the
  // service check. An offer that names none gets "screen-sharing".
  TunnelMessage answer(const TunnelMessage& offer) const {
    auto made = reply(offer, Kind::answer);
    made.candidates = macEndpoint_->hostCandidates();
    made.service = offer.service.value_or("screen-sharing");
    return made;
  }
  tunnel::PairedDevice macRecord() const {
    return tunnel::PairedDevice(macIdentity_.publicKeys(), "Test Mac", "mac", platform::Date::now());
  }

  // The callbacks capture the fixture, so an attempt must not outlive it. The returned future
  // carries either the connection or the exception that ended the attempt.
  std::future<Result> connect(std::optional<std::string> service = std::nullopt, bool allowRelay = false,
                              bool relayOnly = false, double approvalTimeout = 30, double timeout = 5) {
    tunnel::TunnelDialer::Callback onWaiting = [this] { ++waitings_; };
    tunnel::TunnelDialer::Callback onAccepted = [this] { ++acceptances_; };
    tunnel::TunnelDialer::Log log = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      log_.push_back(line);
    };
    tunnel::TunnelDialer::ConnectRequest request{.to = macRecord(),
                                                 .signalingURL = url_,
                                                 .identity = controller_,
                                                 .service = std::move(service),
                                                 .allowRelay = allowRelay,
                                                 .relayOnly = relayOnly,
                                                 .approvalTimeout = approvalTimeout,
                                                 .timeout = timeout,
                                                 .onWaiting = onWaiting,
                                                 .onAccepted = onAccepted,
                                                 .log = log};
    // The dialer gets the manual clock, so approval time passes only when a test advances it.
    return asio::co_spawn(pool_.context(),
                          tunnel::TunnelDialer::connect(std::move(request), {&pool_.context(), clock_.clock(), {}}),
                          asio::use_future);
  }
  // Empty when the attempt gave a connection. The future is used up, so call this once for each
  // attempt.
  static std::optional<TunnelError> errorOf(std::future<Result>& result) {
    try {
      result.get();
    } catch (const TunnelError& error) {
      return error;
    }
    return std::nullopt;
  }
  // Returns a copy, so callers can go through the lines while the dialer is still adding more.
  std::vector<std::string> log() const {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::optional<std::string> logLine(const std::string& prefix) const {
    for (const auto& line : log()) {
      // rfind with position 0 can match only at the start of the line, which makes it a prefix
      // test.
      if (line.rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }
  std::size_t acceptedCount() const {
    std::lock_guard lock(mutex_);
    return accepted_.size();
  }
  // Gives the latest request, so a reply built from it carries the current attempt's id. It
  // dereferences mac_, so startMac must have run.
  std::optional<TunnelMessage> offer() const {
    const auto requests = mac_->requests();
    if (requests.empty()) return std::nullopt;
    return requests.back();
  }

  // Declared first and therefore destroyed last, after the members that run on it.
  platform::IoPool pool_{4};
  ManualClock clock_;
  tunnel::DeviceIdentity macIdentity_;
  tunnel::DeviceIdentity controller_;
  std::unique_ptr<signaling_server::Server> server_;
  platform::Url url_ = *platform::Url::parse("ws://127.0.0.1:1/");
  std::shared_ptr<tunnel::TunnelEndpoint> macEndpoint_;
  std::unique_ptr<ScriptedMac> mac_;
  // Atomic because the dialer's callbacks raise the counters on pool threads while the test polls
  // them. They add up over all attempts within one test.
  std::atomic<int> waitings_{0};
  std::atomic<int> acceptances_{0};
  mutable std::mutex mutex_;
  std::vector<std::string> log_;
  std::vector<std::shared_ptr<TunnelConnection>> accepted_;
};

TEST_F(DialerConnectTest, AnAnsweredOfferBecomesAConnection) {
  // The order matters: "waiting" raises waitings_ first, then the answer ends the approval phase
  // and raises acceptances_.
  startMac([this](const TunnelMessage& offer) { return std::vector{reply(offer, Kind::waiting), answer(offer)}; });
  auto result = connect("screen-sharing");
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  const auto connection = result.get();
  ASSERT_TRUE(connection);
  EXPECT_EQ(waitings_, 1);
  EXPECT_EQ(acceptances_, 1);

  // The offer as the Mac read it: this device's reflexive address (loopback is no host
  // candidate of a dialer), the asked service, no relay.
  const auto sent = offer();
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->kind, Kind::offer);
  EXPECT_EQ(sent->from, controller_.deviceID());
  EXPECT_EQ(sent->to, macIdentity().deviceID());
  EXPECT_EQ(sent->service, "screen-sharing");
  EXPECT_FALSE(sent->relay);
  ASSERT_TRUE(sent->candidates);
  ASSERT_EQ(sent->candidates->size(), 1u);
  EXPECT_EQ(sent->candidates->at(0).kind, Candidate::Kind::reflexive);
  EXPECT_EQ(sent->candidates->at(0).ip, "127.0.0.1");

  // Bytes both ways over the dialed tunnel.
  ASSERT_TRUE(waitUntil([&] { return acceptedCount() == 1; }, 5s));
  std::shared_ptr<TunnelConnection> macSide;
  {
    // Copied out under the lock so that the mutex is free while the write below blocks the test
    // thread.
    std::lock_guard lock(mutex_);
    macSide = accepted_.front();
  }
  testing_support::runAwaitable(pool_.context().get_executor(), macSide->write(platform::Bytes{'R', 'F', 'B'}));
  EXPECT_EQ(testing_support::runAwaitable(pool_.context().get_executor(), connection->read(16)),
            (platform::Bytes{'R', 'F', 'B'}));
  connection->cancel();

  // The NAT check line can follow the connection's arrival, so the test polls for it before it
  // takes its copy of the log.
  ASSERT_TRUE(waitUntil([&] { return logLine("NAT check, 3 new ports: ").has_value(); }, 10s));
  const auto lines = log();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Signaling connected");
  EXPECT_EQ(logLine("Candidates: "), "Candidates: " + sent->candidates->at(0).description());
  std::string macCandidates;
  // Rebuilds the text the dialer should log from the same candidates the answer carried, joined by
  // ", ".
  for (const auto& candidate : macEndpoint_->hostCandidates()) {
    macCandidates += (macCandidates.empty() ? "" : ", ") + candidate.description();
  }
  EXPECT_EQ(logLine("Mac candidates: "), "Mac candidates: " + macCandidates);
  EXPECT_TRUE(logLine("Connected "));
}

// Approval time is counted anew from each "waiting" and not from the offer. With 30 s allowed, the
// clock reaches 20 s, a second "waiting" arrives, and the clock goes on to 45 s. Had the second
// one not counted, the attempt would have ended at 30 s.
TEST_F(DialerConnectTest, EachWaitingGivesTheMacTheApprovalTimeAgain) {
  startMac([this](const TunnelMessage& offer) { return std::vector{reply(offer, Kind::waiting)}; });
  auto result = connect(std::nullopt, false, false, 30);
  ASSERT_TRUE(waitUntil([&] { return waitings_ == 1; }, 10s));
  // Well past the first 8 s, within 30 s of the "waiting".
  clock_.advance(20);
  // The 800 ms are real time, enough for a polling deadline check to run and show that it does not
  // expire the attempt.
  EXPECT_EQ(result.wait_for(800ms), std::future_status::timeout);
  mac_->send(reply(*offer(), Kind::waiting));
  ASSERT_TRUE(waitUntil([&] { return waitings_ == 2; }, 5s));
  clock_.advance(25);  // 45 s after the first "waiting", 25 s after the second
  EXPECT_EQ(result.wait_for(800ms), std::future_status::timeout);
  mac_->send(answer(*offer()));
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(result.get());
}

TEST_F(DialerConnectTest, RepliesToAnEarlierOfferAreLeftAlone) {
  // An answer and a "waiting" that carry another offer's id neither end the attempt nor
  // extend it: it runs out after its first 8 s.
  startMac([this](const TunnelMessage& offer) {
    auto earlier = answer(offer);
    earlier.id = "6F9619FF-8B86-D011-B42D-00C04FC964FF";
    auto waiting = reply(offer, Kind::waiting);
    waiting.id = earlier.id;
    return std::vector{earlier, waiting};
  });
  auto result = connect();
  ASSERT_TRUE(waitUntil([&] { return offer().has_value(); }, 10s));
  // Real time for both stray replies to arrive while the clock stands still; advancing at once
  // could end the attempt before they were looked at.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(result.wait_for(0s), std::future_status::timeout);
  clock_.advance(8.1);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(errorOf(result), TunnelError::timedOut());
  EXPECT_EQ(waitings_, 0);
  EXPECT_EQ(acceptances_, 0);
}

// Covers an answer that names another service and one that names none. The log and counters are
// not reset between the rounds, so the checks in the second round hold for both attempts.
TEST_F(DialerConnectTest, CaptureAnsweredWithAnotherServiceIsNotDialed) {
  for (const auto& service : std::vector<std::optional<std::string>>{"screen-sharing", std::nullopt}) {
    startMac([this, service](const TunnelMessage& offer) {
      auto made = answer(offer);
      made.service = service;
      return std::vector{made};
    });
    auto result = connect("capture");
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(errorOf(result), TunnelError::serviceUnavailable("helper-outdated"));
    EXPECT_EQ(acceptances_, 0);
    EXPECT_FALSE(logLine("Mac candidates: "));
  }
  // Gives a wrongly started dial time to reach the endpoint, as its absence cannot be waited for
  // directly.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(acceptedCount(), 0u);
}

// Relay-only hides the addresses from the Mac but not from the log. The offer still has a
// candidates list, though an empty one, together with a relay ticket. The refusal ends the attempt
// before anything is dialed.
TEST_F(DialerConnectTest, RelayOnlyOffersNoCandidatesButLogsThem) {
  startMac([this](const TunnelMessage& offer) {
    auto refused = reply(offer, Kind::refused);
    refused.reason = "declined";
    return std::vector{refused};
  });
  auto result = connect(std::nullopt, true, true);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(errorOf(result), TunnelError::declined());
  const auto sent = offer();
  ASSERT_TRUE(sent && sent->candidates && sent->relay);
  EXPECT_TRUE(sent->candidates->empty());
  const auto line = logLine("Candidates: ");
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("reflexive 127.0.0.1:"), std::string::npos) << *line;
  EXPECT_TRUE(line->ends_with(", relay")) << *line;
}

// A missing list is treated like an empty one: the log line stops after its prefix. The acceptance
// is still reported, since the Mac did answer, and the failure belongs to the dial, hence
// unreachable and not a signaling error.
TEST_F(DialerConnectTest, AnAnswerWithoutCandidatesDialsNothing) {
  startMac([this](const TunnelMessage& offer) {
    auto made = answer(offer);
    made.candidates.reset();
    return std::vector{made};
  });
  auto result = connect(std::nullopt, false, false, 30, 1);
  ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
  const auto error = errorOf(result);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind(), TunnelError::Case::unreachable) << error->what();
  EXPECT_EQ(logLine("Mac candidates: "), "Mac candidates: ");
  EXPECT_EQ(acceptances_, 1);
}

TEST_F(DialerConnectTest, TheSignalingRoadFails) {
  // Nobody logged in as the Mac.
  auto offline = connect();
  ASSERT_EQ(offline.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(errorOf(offline), TunnelError::peerOffline());

  // The server goes away while the Mac thinks.
  startMac([](const TunnelMessage&) { return std::vector<TunnelMessage>{}; });
  auto lost = connect();
  // The offer must have reached the Mac first; stopping the server earlier could test a failed
  // login or send instead of a connection lost while waiting.
  ASSERT_TRUE(waitUntil([&] { return offer().has_value(); }, 10s));
  // TearDown stops the server again, so stop() has to bear a second call.
  server_->stop();
  ASSERT_EQ(lost.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(errorOf(lost), TunnelError::signaling("disconnected"));
}

}  // namespace
