// Real-time lifecycle of sessions and connections: orderly and abrupt ends, time-outs,
// unconfirmed sessions, the idle close and back-pressure. Each case waits for the
// endpoint's own constants (5, 15 and 20 s); CTest runs them side by side.

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <thread>

#include "endpoint_fixture.h"
#include "platform/clocks.h"
#include "raw_initiator.h"

namespace tunnel::testing {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;

template <typename T>
TunnelError failureOf(std::future<T>& future, std::chrono::seconds limit) {
  if (future.wait_for(limit) != std::future_status::ready) {
    ADD_FAILURE() << "still waiting";
    return TunnelError::invalidMessage("still waiting");
  }
  try {
    future.get();
  } catch (const TunnelError& error) {
    return error;
  }
  ADD_FAILURE() << "no error";
  return TunnelError::invalidMessage("none");
}

TEST(EndpointLifecycleTest, CloseLetsThisSideReadForFiveSecondsThenFails) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  dialed->close();
  // The peer sees the end of the stream, twice, and may still send.
  EXPECT_TRUE(pair.run(answered->read(10)).empty());
  EXPECT_TRUE(pair.run(answered->read(10)).empty());
  pair.run(answered->write(platform::toBytes("late")));
  EXPECT_EQ(platform::toString(pair.run(dialed->read(10))), "late");

  const double closedAt = platform::uptime();
  auto read = start(pair, dialed->read(10));
  auto write = start(pair, dialed->write(platform::toBytes("after close")));
  EXPECT_EQ(failureOf(read, 10s), TunnelError::closed());
  EXPECT_EQ(failureOf(write, 1s), TunnelError::closed());
  const double waited = platform::uptime() - closedAt;
  EXPECT_GT(waited, 4.0);
  EXPECT_LT(waited, 6.5);
  EXPECT_EQ(TunnelError::closed().description(), "The tunnel closed");
  EXPECT_FALSE(pair.run(dialed->statistics()));
}

// Everything the connection delivers up to the peer's end of stream.
Bytes readToTheEnd(EndpointPair& pair, TunnelConnection& connection) {
  Bytes received;
  for (auto bytes = pair.run(connection.read(262144)); !bytes.empty(); bytes = pair.run(connection.read(262144))) {
    platform::append(received, bytes);
  }
  return received;
}

TEST(EndpointLifecycleTest, CloseKeepsTheSessionUntilThePeerHasAcknowledgedTheTail) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  // The answering side hears nothing for 7 s: what was written before the close is still
  // unacknowledged when the first 5 s after it are over.
  pair.answer->setSimulatedLoss(1);
  Bytes sent(400'000);
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  pair.run(dialed->write(sent));
  dialed->close();
  std::this_thread::sleep_for(7s);
  EXPECT_TRUE(pair.run(dialed->statistics()));
  pair.answer->setSimulatedLoss(0);
  EXPECT_EQ(readToTheEnd(pair, *answered), sent);
  // Gone once the end of the stream is acknowledged too.
  EXPECT_TRUE(testing_support::waitUntil([&] { return !pair.run(dialed->statistics()); }, 3s));
}

TEST(EndpointLifecycleTest, CloseTowardsAPeerThatReadsNothingEndsAfterTheIdleTimeOut) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  // More than the peer's receive window: its window shuts with bytes still waiting here,
  // and the peer answers every window probe, so the stream itself never times out.
  pair.run(dialed->write(Bytes(6 << 20, 0x61)));
  dialed->close();
  const double closedAt = platform::uptime();
  std::this_thread::sleep_for(10s);
  EXPECT_TRUE(pair.run(dialed->statistics()));
  EXPECT_TRUE(testing_support::waitUntil([&] { return !pair.run(dialed->statistics()); }, 16s));
  EXPECT_GT(platform::uptime() - closedAt, 19.0);
}

TEST(EndpointLifecycleTest, CancelFailsThePeersPendingRead) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  auto pending = start(pair, answered->read(10));
  dialed->cancel();
  dialed->cancel();
  EXPECT_EQ(failureOf(pending, 5s), TunnelError::closed());
  EXPECT_EQ(errorOf(pair, dialed->read(10)), TunnelError::closed());
  // An empty write never visits the endpoint, so it never fails.
  pair.run(dialed->write({}));
}

// An owner that exits right after cancelSessions() has told every peer: their reads fail
// at once instead of at their idle time-out, and the endpoint goes on taking sessions.
TEST(EndpointLifecycleTest, CancellingEverySessionFailsEachPeersPendingRead) {
  EndpointPair pair;
  auto [first, firstAnswered] = pair.connectPair();
  auto [second, secondAnswered] = pair.connectPair();
  auto firstPending = start(pair, first->read(10));
  auto secondPending = start(pair, second->read(10));
  auto answeredPending = start(pair, firstAnswered->read(10));
  pair.run(pair.answer->cancelSessions());
  EXPECT_EQ(failureOf(firstPending, 2s), TunnelError::closed());
  EXPECT_EQ(failureOf(secondPending, 2s), TunnelError::closed());
  EXPECT_EQ(failureOf(answeredPending, 2s), TunnelError::closed());
  const auto state = pair.run(pair.answer->counts());
  EXPECT_FALSE(state.closed);
  EXPECT_EQ(state.sessions, 0u);
  auto [later, laterAnswered] = pair.connectPair();
  EXPECT_TRUE(laterAnswered) << "the endpoint still takes new sessions";
  pair.run(pair.answer->cancelSessions());
  EXPECT_EQ(errorOf(pair, later->read(10)), TunnelError::closed());
}

// The end can be watched without reading: the peer's FIN shows once all it sent before has
// arrived, unread as it is, and so does its reset or this side's own end; the bytes are
// still there to read. A cancelled watch ends at once.
TEST(EndpointLifecycleTest, TheEndIsSeenWithoutReadingAndAWatchCanBeCancelled) {
  const struct {
    const char* name;
    bool peersEnd;
    bool reset;
  } cases[] = {{"the peer's close", true, false}, {"the peer's cancel", true, true}, {"this side's close", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndpointPair pair;
    auto [dialed, answered] = pair.connectPair();
    auto watch = start(pair, answered->ended());
    pair.run(dialed->write(Bytes(100'000, 0x61)));
    EXPECT_EQ(watch.wait_for(300ms), std::future_status::timeout) << "the end seen before it came";
    if (!c.peersEnd) {
      answered->close();
    } else if (c.reset) {
      dialed->cancel();
    } else {
      dialed->close();
    }
    ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
    watch.get();
    if (c.peersEnd && !c.reset) {
      EXPECT_EQ(pair.run(answered->read(200'000)).size(), 100'000u) << "bytes taken";
    }
  }

  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  boost::asio::cancellation_signal cancel;
  auto watch = boost::asio::co_spawn(pair.pool().context(), answered->ended(),
                                     boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::use_future));
  std::this_thread::sleep_for(100ms);
  // The signal's handler runs where it is emitted; the watch's executor is the pool's.
  boost::asio::post(pair.pool().context(), [&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  ASSERT_EQ(watch.wait_for(5s), std::future_status::ready);
  EXPECT_THROW(watch.get(), boost::system::system_error);
}

// What the peer has taken of the writes stands still while its window is shut and grows
// as it reads.
TEST(EndpointLifecycleTest, DeliveryCountsWhatThePeerTakes) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  const auto idle = pair.run(dialed->delivery());
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->waiting);
  // More than the peer's window and the send buffer together: the peer reads nothing yet.
  auto writing = start(pair, dialed->write(Bytes(8 << 20, 0x61)));
  std::optional<rfb::ByteStream::Delivery> stopped;
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        const auto before = pair.run(dialed->delivery());
        std::this_thread::sleep_for(300ms);
        stopped = pair.run(dialed->delivery());
        return before && stopped && before->taken == stopped->taken && stopped->taken > idle->taken;
      },
      10s));
  ASSERT_TRUE(stopped);
  EXPECT_TRUE(stopped->waiting);
  std::size_t received = 0;
  while (received < (8u << 20)) received += pair.run(answered->read(262144)).size();
  EXPECT_EQ(writing.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(testing_support::waitUntil(
      [&] {
        const auto now = pair.run(dialed->delivery());
        return now && !now->waiting && now->taken > stopped->taken;
      },
      5s));
  answered->cancel();
  EXPECT_TRUE(testing_support::waitUntil([&] { return !pair.run(answered->delivery()); }, 5s)) << "after the end";
}

TEST(EndpointLifecycleTest, ASilencedPeerTimesAPendingReadOutAfterTwentySeconds) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  const double silencedAt = platform::uptime();
  pair.dial->setSimulatedLoss(1);
  auto pending = start(pair, dialed->read(10));
  const auto error = failureOf(pending, 30s);
  EXPECT_EQ(error, TunnelError::timedOut());
  EXPECT_EQ(error.description(), "Timed out");
  const double waited = platform::uptime() - silencedAt;
  EXPECT_GT(waited, 19.0);
  EXPECT_LT(waited, 23.0);
  EXPECT_FALSE(pair.run(dialed->statistics()));
}

TEST(EndpointLifecycleTest, AnUnconfirmedSessionVanishesAfterFifteenSeconds) {
  EndpointPair pair;
  RawInitiator raw;
  // The answering side authorises only the pair's own dialing key, so borrow it.
  raw.identity = pair.dialIdentity;
  const auto handshake = raw.init(pair.answerIdentity.publicKeys(), static_cast<std::uint64_t>(platform::wallTime() * 1e9));
  raw.socket.send(handshake.packet, SocketAddress::ipv4({127, 0, 0, 1}, pair.answer->localPort()));
  ASSERT_TRUE(raw.socket.receive(2s));
  EXPECT_EQ(pair.run(pair.answer->counts()).sessions, 1u);
  std::this_thread::sleep_for(13s);
  EXPECT_EQ(pair.run(pair.answer->counts()).sessions, 1u);
  EXPECT_TRUE(testing_support::waitUntil([&] { return pair.run(pair.answer->counts()).sessions == 0; }, 4s));
  EXPECT_EQ(pair.acceptedCount(), 0u);
}

TEST(EndpointLifecycleTest, TheDialingSidePingsUntilItHearsFromThePeer) {
  EndpointPair pair;
  // A hand-made answering side that replies to the first init and then stays silent.
  RawInitiator rawAnswer;  // only its socket and a responder key are used
  const auto responder = pair.answerIdentity;
  auto connect = start(pair, pair.dial->connect(responder.publicKeys(),
                                                {Candidate(Candidate::Kind::host, "127.0.0.1", rawAnswer.socket.port())},
                                                std::nullopt, 5.0));
  const auto init = rawAnswer.socket.receive(2s);
  ASSERT_TRUE(init);
  std::optional<NoiseIK::ResponderResult> answered;
  const auto read = readHandshakeInit(init->bytes);
  ASSERT_TRUE(read);
  answered = NoiseIK::respond(responder.agreement(), read->message, {}, [](platform::ByteView, platform::ByteView) {});
  rawAnswer.socket.send(Wire::handshakeReply(99, read->initiatorIndex, answered->reply), init->sender);
  ASSERT_EQ(connect.wait_for(5s), std::future_status::ready);
  auto connection = connect.get();

  // Pings every 0.25 s while nothing authentic comes back (stray inits of later rounds
  // may arrive too).
  TransportCipher cipher(answered->keys);
  const auto isData = [](const testing_support::UdpPeer::Datagram& d) { return d.bytes[0] == 0x03; };
  auto heard = rawAnswer.socket.drain(1100ms);
  const auto pings = std::count_if(heard.begin(), heard.end(), isData);
  EXPECT_GE(pings, 4);
  EXPECT_LE(pings, 6);
  // One authentic packet from the peer ends them.
  rawAnswer.socket.send(cipher.seal(Bytes{0x04}, read->initiatorIndex), init->sender);
  rawAnswer.socket.drain(200ms);  // its acknowledgement
  heard = rawAnswer.socket.drain(1000ms);
  EXPECT_EQ(std::count_if(heard.begin(), heard.end(), isData), 0);
  connection->cancel();
}

TEST(EndpointLifecycleTest, AnEndpointThatClosesWhenIdleClosesAfterItsLastSession) {
  EndpointPair pair;
  pair.dial->setClosesWhenIdle(true);
  auto [first, firstAnswered] = pair.connectPair();
  auto [second, secondAnswered] = pair.connectPair();
  first->cancel();
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(pair.run(pair.dial->counts()).closed);
  second->cancel();
  EXPECT_TRUE(testing_support::waitUntil([&] { return pair.run(pair.dial->counts()).closed; }, 2s));
  EXPECT_EQ(errorOf(pair, pair.dial->connect(pair.answerIdentity.publicKeys(), pair.answerCandidates(), std::nullopt, 1)),
            TunnelError::closed());
  // The other side was not set so: it stays open with no session left.
  firstAnswered->cancel();
  secondAnswered->cancel();
  std::this_thread::sleep_for(200ms);
  const auto answer = pair.run(pair.answer->counts());
  EXPECT_EQ(answer.sessions, 0u);
  EXPECT_FALSE(answer.closed);
}

TEST(EndpointLifecycleTest, AFullSendBufferMakesTheNextWriteWait) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  // With nothing acknowledged, the bytes stay waiting to be cut into segments.
  pair.answer->setSimulatedLoss(1);
  // Admitted at once although it is larger than the whole buffer.
  pair.run(dialed->write(Bytes(3 << 20, 0x61)), 2s);
  auto second = start(pair, dialed->write(Bytes(10, 0x62)));
  EXPECT_EQ(second.wait_for(500ms), std::future_status::timeout);
  pair.answer->setSimulatedLoss(0);
  Bytes received;
  while (received.size() < (3u << 20) + 10) platform::append(received, pair.run(answered->read(262144)));
  EXPECT_EQ(second.wait_for(5s), std::future_status::ready);
  second.get();
  EXPECT_EQ(Bytes(received.end() - 11, received.end()), (Bytes{0x61, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62, 0x62}));
}

TEST(EndpointLifecycleTest, WaitingReadsCompleteOldestFirst) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  auto first = start(pair, answered->read(4));
  std::this_thread::sleep_for(50ms);
  auto second = start(pair, answered->read(100));
  std::this_thread::sleep_for(50ms);
  pair.run(dialed->write(platform::toBytes("0123456789")));
  EXPECT_EQ(platform::toString(first.get()), "0123");
  EXPECT_EQ(platform::toString(second.get()), "456789");
}

TEST(EndpointLifecycleTest, ClosingTheEndpointFailsEverythingWaiting) {
  EndpointPair pair;
  auto [dialed, answered] = pair.connectPair();
  pair.dial->setSimulatedLoss(1);
  pair.run(answered->write(Bytes(3 << 20, 0x61)), 2s);
  auto read = start(pair, answered->read(10));
  auto write = start(pair, answered->write(Bytes(10, 0x62)));
  // A dial towards nobody, still in its rounds.
  testing_support::UdpPeer nobody;
  auto dialing = start(pair, pair.answer->connect(pair.dialIdentity.publicKeys(),
                                                  {Candidate(Candidate::Kind::host, "127.0.0.1", nobody.port())},
                                                  std::nullopt, 30.0));
  std::this_thread::sleep_for(200ms);
  pair.answer->close();
  pair.answer->close();
  EXPECT_EQ(failureOf(read, 2s), TunnelError::closed());
  EXPECT_EQ(failureOf(write, 2s), TunnelError::closed());
  EXPECT_EQ(failureOf(dialing, 2s), TunnelError::closed());
  const auto state = pair.run(pair.answer->counts());
  EXPECT_TRUE(state.closed);
  EXPECT_EQ(state.sessions + state.dials + state.rounds, 0u);
}

TEST(EndpointLifecycleTest, ReleasingTheLastReferenceFailsADialStillInItsRounds) {
  EndpointPair pair;
  testing_support::UdpPeer nobody;
  auto dialing = start(pair, pair.answer->connect(pair.dialIdentity.publicKeys(),
                                                  {Candidate(Candidate::Kind::host, "127.0.0.1", nobody.port())},
                                                  std::nullopt, 30.0));
  ASSERT_TRUE(nobody.receive(2s));  // the dial is in its rounds, held by nobody but the pair
  pair.answer.reset();
  EXPECT_EQ(failureOf(dialing, 2s), TunnelError::closed());
  // Its round timer and socket went with it.
  nobody.drain(100ms);
  EXPECT_TRUE(nobody.drain(700ms).empty());
}

}  // namespace
}  // namespace tunnel::testing
