// Dialing: the relay path through a test relay, spare ports behind a hand-made mapping,
// the failures of a dial, its time-out line and the eviction of old rounds.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "endpoint_fixture.h"
#include "platform/clocks.h"
#include "platform/little_endian.h"
#include "support/test_relay.h"
#include "support/udp_peer.h"
#include "tunnel/datagram.h"

namespace tunnel::testing {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;

Candidate host(std::uint16_t port) { return Candidate(Candidate::Kind::host, "127.0.0.1", port); }

// Sends one short text each way, the dialing side first. Each step blocks until it is done, so a
// path that works in one direction only fails here.
void exchange(EndpointPair& pair, TunnelConnection& dialed, TunnelConnection& answered) {
  pair.run(dialed.write(platform::toBytes("there")));
  EXPECT_EQ(platform::toString(pair.run(answered.read(100))), "there");
  pair.run(answered.write(platform::toBytes("and back")));
  EXPECT_EQ(platform::toString(pair.run(dialed.read(100))), "and back");
}

TEST(EndpointDialingTest, ARelayPathCarriesAConnection) {
  EndpointPair pair;
  testing_support::TestRelay relay;
  const Bytes session = platform::toBytes("0123456789abcdef");
  // The answering side's place in the relay session; its own keep-alives would tell the
  // relay the same.
  relay.introduce(session, 1, SocketAddress::ipv4({127, 0, 0, 1}, pair.answer->localPort()));
  // The direct candidates are still passed to connect() below, so the relay route shows that this
  // setting keeps them from being used.
  pair.dial->setRelayOnly(true);
  const RelayTicket ticket("127.0.0.1", relay.port(), session);
  auto dialed = pair.run(pair.dial->connect(pair.answerIdentity.publicKeys(), pair.answerCandidates(), ticket, 5));
  auto answered = pair.accepted();
  ASSERT_TRUE(answered);
  const std::string relayText = "relay 127.0.0.1:" + std::to_string(relay.port());
  EXPECT_EQ(dialed->initialRoute(), relayText);
  EXPECT_TRUE(dialed->isRelayed());
  EXPECT_TRUE(answered->isRelayed());
  EXPECT_TRUE(pair.dialLog.contains("Connected " + relayText));
  exchange(pair, *dialed, *answered);
  EXPECT_EQ(pair.run(dialed->statistics())->route, TunnelRoute::relay);
  EXPECT_EQ(pair.run(answered->statistics())->route, TunnelRoute::relay);
  EXPECT_GT(relay.forwarded(), 4u);
}

TEST(EndpointDialingTest, DialsThatCannotStartFailAtOnce) {
  EndpointPair pair;
  const auto keys = pair.answerIdentity.publicKeys();
  // The top-level name "invalid" is reserved and never resolves, so this ticket fails at the
  // lookup.
  const RelayTicket unresolvable("relay.invalid", 3478, Bytes(16, 1));
  const auto started = platform::uptime();
  EXPECT_EQ(errorOf(pair, pair.dial->connect(keys, {}, std::nullopt, 5)), TunnelError::unreachable());
  EXPECT_EQ(errorOf(pair, pair.dial->connect(keys, {Candidate(Candidate::Kind::host, "not-an-address", 1)},
                                             std::nullopt, 5)),
            TunnelError::unreachable());
  pair.dial->setRelayOnly(true);
  EXPECT_EQ(errorOf(pair, pair.dial->connect(keys, pair.answerCandidates(), std::nullopt, 5)),
            TunnelError::unreachable());
  EXPECT_EQ(errorOf(pair, pair.dial->connect(keys, pair.answerCandidates(), unresolvable, 5)),
            TunnelError::unreachable());
  // Each of the four dials above was given 5 s. Finishing all of them within 3 s shows that none
  // waited for its time-out.
  EXPECT_LT(platform::uptime() - started, 3.0);
  pair.dial->setRelayOnly(false);

  auto badKey = keys;
  // One byte short, so the key is rejected for its length, although the candidates are usable.
  badKey.agreement.pop_back();
  EXPECT_EQ(errorOf(pair, pair.dial->connect(badKey, pair.answerCandidates(), std::nullopt, 5)),
            TunnelError::invalidKey());
  // Closing comes last because the endpoint refuses every later dial.
  pair.dial->close();
  EXPECT_EQ(errorOf(pair, pair.dial->connect(keys, pair.answerCandidates(), std::nullopt, 5)), TunnelError::closed());
  // That line is logged when a dial has run out of time, which none of these did.
  EXPECT_FALSE(pair.dialLog.containsPrefix("No reply"));
}

TEST(EndpointDialingTest, ATimeOutOfZeroFailsAtTheFirstRoundWithoutSending) {
  EndpointPair pair;
  testing_support::UdpPeer target;
  EXPECT_EQ(errorOf(pair, pair.dial->connect(pair.answerIdentity.publicKeys(), {host(target.port())}, std::nullopt, 0)),
            TunnelError::unreachable());
  EXPECT_TRUE(pair.dialLog.contains("No reply from 1 direct addresses"));
  // Listens for a while after the dial has failed, so a handshake sent late would be caught as
  // well.
  EXPECT_TRUE(target.drain(200ms).empty());
  const auto counts = pair.run(pair.dial->counts());
  // Both counts are unsigned, so the sum is zero only if no dial and no round was left behind.
  EXPECT_EQ(counts.dials + counts.rounds, 0u);
}

TEST(EndpointDialingTest, RoundsGoDirectFirstAndThroughTheRelayFromOneSecond) {
  const struct {
    bool dropsOwnHandshakes;
    std::size_t direct;
  } cases[] = {{false, 3}, {true, 0}};
  for (const auto& c : cases) {
    EndpointPair pair;
    // Suppresses the direct handshakes but not the relayed one, so the second case expects 0 at
    // the target and still 1 at the relay.
    if (c.dropsOwnHandshakes) TunnelEndpointTesting::dropHandshakesFromItsOwnPort(*pair.dial);
    testing_support::UdpPeer target;
    // A plain socket that never answers, so what the dialer sends to its relay can be read as it
    // arrives.
    testing_support::UdpPeer relayServer;
    const RelayTicket ticket("127.0.0.1", relayServer.port(), Bytes(16, 9));
    // Rounds at 0, 0.5 and 1.0 s; the time-out is noticed at 1.5 s.
    EXPECT_EQ(errorOf(pair, pair.dial->connect(pair.answerIdentity.publicKeys(),
                                               {host(target.port()), Candidate(Candidate::Kind::reflexive, "::1", 1)},
                                               ticket, 1.2)),
              TunnelError::unreachable());
    EXPECT_TRUE(pair.dialLog.contains("No reply from 2 direct addresses or the relay"))
        << ::testing::PrintToString(pair.dialLog.lines());
    const auto inits = target.drain(100ms);
    // The target is only the host candidate. The "::1" candidate counts towards the 2 addresses in
    // the log line, but nothing sent to it arrives here.
    EXPECT_EQ(inits.size(), c.direct);
    for (const auto& init : inits) EXPECT_EQ(init.bytes.size(), 109u);
    const auto relayed = relayServer.drain(100ms);
    // Of the rounds at 0, 0.5 and 1.0 s only the last goes through the relay, hence one datagram
    // against three direct ones.
    ASSERT_EQ(relayed.size(), 1u);
    EXPECT_EQ(relayed[0].bytes.size(), 18u + 109u);
    // The last of the 18 bytes in front of the handshake is the sender's place in the session: 0
    // for the dialing side, where the relay test above introduces the answering side as 1.
    EXPECT_EQ(relayed[0].bytes[17], 0);
    EXPECT_EQ(pair.run(pair.dial->counts()).spareSockets, 0u);  // host candidates never need spare ports
  }
}

TEST(EndpointDialingTest, OnlyTheEightMostRecentRoundsCanBeAnswered) {
  EndpointPair pair;
  testing_support::UdpPeer responder;
  // Left running in the background, because the test itself plays the answering side and must
  // receive and reply meanwhile.
  auto dialing = start(pair, pair.dial->connect(pair.answerIdentity.publicKeys(), {host(responder.port())},
                                                std::nullopt, 10));
  struct Init {
    std::uint32_t index;
    // Kept for every round, since a reply is only valid for the handshake it was computed from.
    NoiseIK::ResponderResult answer;
    std::uint64_t timestamp;
  };
  std::vector<Init> inits;
  SocketAddress dialer;
  // Nine rounds half a second apart take about 4 s, well within the dial's 10 s.
  while (inits.size() < 9) {
    const auto datagram = responder.receive(2s);
    ASSERT_TRUE(datagram);
    dialer = datagram->sender;
    const auto read = readHandshakeInit(datagram->bytes);
    ASSERT_TRUE(read);
    std::uint64_t timestamp = 0;
    // The callback gets the decrypted payload, whose first eight bytes are the timestamp.
    auto answer = NoiseIK::respond(pair.answerIdentity.agreement(), read->message, {},
                                   [&](platform::ByteView, platform::ByteView payload) { timestamp = *Wire::u64(payload, 0); });
    if (!inits.empty()) {
      // Timestamps must rise strictly from one round to the next; an equal one fails too.
      EXPECT_GT(timestamp, inits.back().timestamp);
    }
    inits.push_back({read->initiatorIndex, std::move(answer), timestamp});
  }
  // The first round was evicted when the ninth was made.
  responder.send(Wire::handshakeReply(5, inits[0].index, inits[0].answer.reply), dialer);
  // The wait must stay shorter than the half second between rounds. A tenth round would evict the
  // second as well, and the next reply would then go unanswered.
  EXPECT_EQ(dialing.wait_for(300ms), std::future_status::timeout);
  responder.send(Wire::handshakeReply(6, inits[1].index, inits[1].answer.reply), dialer);
  ASSERT_EQ(dialing.wait_for(2s), std::future_status::ready);
  auto connection = dialing.get();
  // The connection takes the index of the round that was answered, not that of the newest one.
  EXPECT_EQ(connection->index(), inits[1].index);
  connection->cancel();
}

// Stands in for the answering side's NAT and its punching: it answers the first spare
// port that probes it with a probe, then passes datagrams between that port and the
// answering endpoint.
class MappingStandIn {
 public:
  explicit MappingStandIn(SocketAddress inside) : inside_(inside), thread_([this] { run(); }) {}
  ~MappingStandIn() {
    // The thread sees the flag after at most one receive wait of 50 ms, so the join is short.
    stopping_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.port(); }

 private:
  void run() {
    // Used by this thread alone, so it needs no lock. It is set once, by the first probe, and
    // never changes.
    std::optional<SocketAddress> outside;
    while (!stopping_) {
      const auto datagram = socket_.receive(50ms);
      if (!datagram) continue;
      // Datagrams from the answering endpoint are dropped until a spare port is known, as there is
      // nowhere to send them.
      if (datagram->sender == inside_) {
        if (outside) socket_.send(datagram->bytes, *outside);
      } else if (datagram->bytes[0] == 0x04) {
        // Later probes are dropped, also those from the chosen port, and no probe reaches the
        // answering endpoint.
        if (!outside) {
          outside = datagram->sender;
          socket_.send(Wire::probe(), *outside);
        }
      } else if (outside && datagram->sender == *outside) {
        // Only the chosen port gets through; a handshake from any other port of the dialer is
        // dropped.
        socket_.send(datagram->bytes, inside_);
      }
    }
  }

  testing_support::UdpPeer socket_;
  SocketAddress inside_;
  std::atomic<bool> stopping_{false};
  // Declared last because run() starts at once and uses the members above, which must be
  // constructed by then.
  std::thread thread_;
};

TEST(EndpointDialingTest, SparePortsReachAPublicCandidate) {
  EndpointPair pair;
  // Without handshakes from its own port, the dialer can only connect through a spare one.
  TunnelEndpointTesting::dropHandshakesFromItsOwnPort(*pair.dial);
  MappingStandIn mapping(SocketAddress::ipv4({127, 0, 0, 1}, pair.answer->localPort()));
  // Announced as reflexive, because host candidates do not lead to spare ports.
  const Candidate reflexive(Candidate::Kind::reflexive, "127.0.0.1", mapping.port());
  auto dialed = pair.run(pair.dial->connect(pair.answerIdentity.publicKeys(), {reflexive}, std::nullopt, 5));
  auto answered = pair.accepted();
  ASSERT_TRUE(answered);
  const std::string mapped = "127.0.0.1:" + std::to_string(mapping.port());
  EXPECT_TRUE(pair.dialLog.contains("No answer yet: probing from 128 spare ports"))
      << ::testing::PrintToString(pair.dialLog.lines());
  EXPECT_TRUE(pair.dialLog.contains("Spare port reached by " + mapped));
  EXPECT_TRUE(pair.dialLog.contains("Connected direct " + mapped + " (spare port)"));
  EXPECT_EQ(dialed->initialRoute(), "direct " + mapped + " (spare port)");
  exchange(pair, *dialed, *answered);
  EXPECT_EQ(pair.run(dialed->statistics())->route, TunnelRoute::sparePort);
  // Only the spare socket that carries the session stays open.
  EXPECT_EQ(pair.run(pair.dial->counts()).spareSockets, 1u);
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  // Spare ports take many descriptors, so the soft limit must have reached 4096, or the hard limit
  // where that is lower: with a hard limit of 1024, 1024 is enough.
  EXPECT_GE(limit.rlim_cur, std::min<rlim_t>(limit.rlim_max, 4096));
  pair.dial->close();
  // Polled because the socket may go a little after close() returns. The test still holds the
  // connection, so closing the endpoint alone must release it.
  EXPECT_TRUE(testing_support::waitUntil([&] { return pair.run(pair.dial->counts()).spareSockets == 0; }, 2s));
}

}  // namespace
}  // namespace tunnel::testing
