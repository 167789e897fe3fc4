// The answering side's intake against hand-made datagrams: which inits open sessions,
// what gets no reply and leaves no state, relayed inits, and path following.

#include <gtest/gtest.h>

#include <atomic>

#include "endpoint_fixture.h"
#include "platform/clocks.h"
#include "platform/random.h"
#include "raw_initiator.h"
#include "tunnel/stream/segment.h"

namespace tunnel::testing {
namespace {

using namespace std::chrono_literals;
using platform::Bytes;

// Runs a real endpoint on loopback and talks to it through a raw initiator, whose packets a test
// can repeat, alter or wrap. The endpoint's callbacks run on the pool while the test body reads
// what they record, hence the atomics and the mutex.
class HandshakeGuardTest : public ::testing::Test {
 protected:
  HandshakeGuardTest() {
    endpoint = TunnelEndpoint::create(
        identity, 0, true,
        [this](platform::ByteView key) {
          // The four-iterator std::equal also compares lengths, so a key of another size is
          // refused and not read past its end.
          const auto& mine = raw.identity.publicKeys().agreement;
          return authorizing.load() && std::equal(key.begin(), key.end(), mine.begin(), mine.end());
        },
        [this](std::shared_ptr<TunnelConnection> connection) {
          connections.fetch_add(1);
          std::lock_guard lock(mutex);
          lastConnection = std::move(connection);
        },
        pool.context());
    endpoint->setLog(log.sink());
  }
  // The callbacks capture this, so the endpoint is closed and the pool stopped here, while the
  // members they use still exist. The lock on the held connection is let go before close().
  ~HandshakeGuardTest() override {
    {
      std::lock_guard lock(mutex);
      lastConnection.reset();
    }
    endpoint->close();
    endpoint.reset();
    pool.stop();
  }

  SocketAddress endpointAddress() const { return SocketAddress::ipv4({127, 0, 0, 1}, endpoint->localPort()); }
  TunnelEndpoint::Counts counts() {
    return testing_support::runAwaitable(pool.context().get_executor(), endpoint->counts());
  }
  // Near 1.8e18 neighbouring doubles lie 256 apart, so two calls close together can return the
  // same number of nanoseconds.
  std::uint64_t now() const { return static_cast<std::uint64_t>(platform::wallTime() * 1e9); }

  platform::IoPool pool{2};
  DeviceIdentity identity;
  RawInitiator raw;
  std::atomic<bool> authorizing{true};
  std::atomic<int> connections{0};
  std::mutex mutex;
  std::shared_ptr<TunnelConnection> lastConnection;
  LogLines log;
  std::shared_ptr<TunnelEndpoint> endpoint;
};

TEST_F(HandshakeGuardTest, TheSameInitTwiceOpensOneSession) {
  const auto handshake = raw.init(identity.publicKeys(), now());
  raw.socket.send(handshake.packet, endpointAddress());
  raw.socket.send(handshake.packet, endpointAddress());
  // The second copy carries the timestamp just accepted, which is not above itself, so it is
  // dropped. Draining, where a single receive would stop at the first reply, lets a second answer
  // show up.
  const auto replies = raw.socket.drain(400ms);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].bytes.size(), 57u);
  EXPECT_TRUE(RawInitiator::accept(handshake, replies[0].bytes));
  EXPECT_EQ(counts().sessions, 1u);
}

TEST_F(HandshakeGuardTest, ALaterInitFromTheSameKeyOpensASecondSession) {
  const auto first = raw.init(identity.publicKeys(), now(), 1);
  // The added 1 keeps this timestamp above the first even when both now() calls return the same
  // value; an equal one would be refused as a repeat.
  const auto second = raw.init(identity.publicKeys(), now() + 1, 2);
  raw.socket.send(first.packet, endpointAddress());
  const auto a = raw.socket.receive(2s);
  raw.socket.send(second.packet, endpointAddress());
  const auto b = raw.socket.receive(2s);
  ASSERT_TRUE(a && b);
  const auto sessionA = RawInitiator::accept(first, a->bytes);
  const auto sessionB = RawInitiator::accept(second, b->bytes);
  ASSERT_TRUE(sessionA && sessionB);
  EXPECT_NE(sessionA->remoteIndex, sessionB->remoteIndex);
  EXPECT_NE(sessionA->remoteIndex, 0u);
  EXPECT_EQ(counts().sessions, 2u);
}

TEST_F(HandshakeGuardTest, RefusedInitsGetNoReplyAndLeaveNoState) {
  // Timestamp 0 is refused even from a key that never connected.
  raw.socket.send(raw.init(identity.publicKeys(), 0).packet, endpointAddress());
  // A key the owner refuses: afterwards the very same init is still fresh.
  authorizing = false;
  const auto refused = raw.init(identity.publicKeys(), now());
  raw.socket.send(refused.packet, endpointAddress());
  EXPECT_TRUE(raw.socket.drain(300ms).empty());
  auto state = counts();
  EXPECT_EQ(state.sessions, 0u);
  // A refused key's timestamp must not be recorded. If it were, the same packet sent again below
  // would count as a replay and get no reply.
  EXPECT_EQ(state.handshakeKeys, 0u);

  authorizing = true;
  raw.socket.send(refused.packet, endpointAddress());
  const auto reply = raw.socket.receive(2s);
  ASSERT_TRUE(reply);
  EXPECT_TRUE(RawInitiator::accept(refused, reply->bytes));
  // An older timestamp from that key is now stale.
  raw.socket.send(raw.init(identity.publicKeys(), 1).packet, endpointAddress());
  EXPECT_TRUE(raw.socket.drain(300ms).empty());
  state = counts();
  EXPECT_EQ(state.sessions, 1u);
  EXPECT_EQ(state.handshakeKeys, 1u);
}

TEST_F(HandshakeGuardTest, RelayedInitsAreAnsweredWithTheOtherRole) {
  const struct {
    std::uint8_t received;
    std::uint8_t answered;
  } cases[] = {{0, 1}, {1, 0}, {2, 0}, {255, 0}};
  std::uint64_t timestamp = now();
  for (const auto& c : cases) {
    // Each case has a session of its own, so a reply cannot pass for another case's: 0 gives 0xA0,
    // and 255 wraps round to 0x9F.
    const Bytes session(16, static_cast<std::uint8_t>(0xA0 + c.received));
    // All cases use one key, so the timestamp has to rise each time or the later inits would be
    // dropped as replays.
    const auto handshake = raw.init(identity.publicKeys(), ++timestamp);
    raw.socket.send(Wire::relayed(handshake.packet, session, c.received), endpointAddress());
    const auto reply = raw.socket.receive(2s);
    ASSERT_TRUE(reply) << int(c.received);
    // A relayed reply is the 57-byte answer behind an 18-byte header: 0xF0, the 16 session bytes
    // and the role.
    ASSERT_EQ(reply->bytes.size(), 18u + 57u);
    EXPECT_EQ(reply->bytes[0], 0xF0);
    EXPECT_EQ(Bytes(reply->bytes.begin() + 1, reply->bytes.begin() + 17), session);
    EXPECT_EQ(reply->bytes[17], c.answered) << int(c.received);
    EXPECT_TRUE(RawInitiator::accept(handshake, platform::ByteView(reply->bytes).subspan(18)));
  }
}

TEST_F(HandshakeGuardTest, JunkIsDroppedWithoutReplyOrState) {
  const auto handshake = raw.init(identity.publicKeys(), now());
  Bytes truncated(handshake.packet.begin(), handshake.packet.begin() + 100);
  Bytes flipped = handshake.packet;
  flipped[60] ^= 1;
  // A STUN header is 20 bytes long with its magic cookie at offset 4. putU32 writes the low byte
  // first, so the value below lands as 21 12 A4 42.
  Bytes stunLike(20, 0);
  Wire::putU32(stunLike.data() + 4, 0x42A41221);  // the cookie, big-endian on the wire
  // An intact init wrapped in two relay headers must be dropped as well, and the flipped one
  // carries a current timestamp that must not be recorded for its key.
  std::vector<Bytes> junk = {
      {},
      Bytes(18, 0xF0),
      Bytes(19, 0xF0),
      Wire::probe(),
      Bytes{0x07, 1, 2, 3, 4, 5},
      Wire::relayed(Wire::relayed(handshake.packet, Bytes(16, 1), 0), Bytes(16, 2), 0),
      truncated,
      flipped,
      stunLike,
      Bytes{0x02, 1, 0, 0, 0, 7, 0, 0, 0},
      Bytes{0x03, 1, 0, 0, 0},
  };
  for (int i = 0; i < 200; ++i) junk.push_back(platform::randomBytes(1 + platform::randomUniform(1300)));
  for (const auto& datagram : junk) raw.socket.send(datagram, endpointAddress());
  EXPECT_TRUE(raw.socket.drain(500ms).empty());
  const auto state = counts();
  EXPECT_EQ(state.sessions, 0u);
  EXPECT_EQ(state.handshakeKeys, 0u);
  EXPECT_FALSE(state.closed);
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(HandshakeGuardTest, FirstDataConfirmsOnceAndTheSessionFollowsItsPeer) {
  const auto handshake = raw.init(identity.publicKeys(), now());
  raw.socket.send(handshake.packet, endpointAddress());
  const auto reply = raw.socket.receive(2s);
  ASSERT_TRUE(reply);
  auto session = RawInitiator::accept(handshake, reply->bytes);
  ASSERT_TRUE(session);

  raw.socket.send(session->cipher.seal(Segment::ping(), session->remoteIndex), endpointAddress());
  // Waiting for it also means the endpoint has handled the ping before the log and lastConnection
  // are read.
  ASSERT_TRUE(raw.socket.receive(2s));  // the acknowledgement
  const std::string first = "direct " + raw.socket.address().description();
  EXPECT_TRUE(log.contains("Accepted " + first)) << ::testing::PrintToString(log.lines());
  {
    std::lock_guard lock(mutex);
    ASSERT_TRUE(lastConnection);
    EXPECT_EQ(lastConnection->initialRoute(), first);
  }

  // A forged packet from elsewhere changes nothing and gets nothing.
  testing_support::UdpPeer forger;
  Bytes forged = platform::randomBytes(40);
  // The first byte and the session index are those of a real data packet, so only the failed
  // authentication of its random rest stops it. Had it moved the path, the Path line below would
  // not start from the first address.
  forged[0] = 0x03;
  Wire::putU32(forged.data() + 1, session->remoteIndex);
  forger.send(forged, endpointAddress());
  EXPECT_FALSE(forger.receive(300ms));

  testing_support::UdpPeer moved;
  // The same cipher from a new socket: the packet authenticates, so the session takes the sender's
  // address as its path and acknowledges there.
  moved.send(session->cipher.seal(Segment::ping(), session->remoteIndex), endpointAddress());
  ASSERT_TRUE(moved.receive(2s));
  EXPECT_TRUE(log.contains("Path " + first + " -> direct " + moved.address().description()))
      << ::testing::PrintToString(log.lines());
  // One Accepted and one Path line: the forged packet logged nothing, and the move was not taken
  // for a new connection.
  EXPECT_EQ(log.lines().size(), 2u);
  EXPECT_EQ(connections.load(), 1);
}

}  // namespace
}  // namespace tunnel::testing
