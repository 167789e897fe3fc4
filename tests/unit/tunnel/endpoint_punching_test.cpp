// The endpoint's reflexive candidate, NAT check and punching on loopback, with plain UDP
// sockets playing the STUN server, the relay and the peer.

#include <gtest/gtest.h>

#include "endpoint_fixture.h"
#include "support/stun_response.h"
#include "support/udp_peer.h"
#include "tunnel/datagram.h"

namespace {

using namespace std::chrono_literals;
using testing_support::UdpPeer;
using tunnel::Candidate;
using tunnel::SocketAddress;
using tunnel::TunnelError;
using tunnel::testing::EndpointPair;

// Keeps, in arrival order, the datagrams that parse as STUN binding requests, so other traffic
// reaching the socket does not upset a count.
std::vector<UdpPeer::Datagram> requestsIn(const std::vector<UdpPeer::Datagram>& datagrams) {
  std::vector<UdpPeer::Datagram> requests;
  for (const auto& d : datagrams) {
    if (testing_support::bindingRequestTransaction(d.bytes)) requests.push_back(d);
  }
  return requests;
}

// Here get() blocks without a limit, so callers first check with wait_for that the future is
// ready. A result instead of a failure turns into an invalidMessage error that matches no expected
// one; an exception of another type passes through and fails the test. The future is spent
// afterwards.
template <typename T>
TunnelError failureOf(std::future<T>& future) {
  try {
    future.get();
  } catch (const TunnelError& error) {
    return error;
  }
  return TunnelError::invalidMessage("no error");
}

TEST(EndpointReflexive, TheAnswerMayComeFromAnyAddressAndCarriesTheMappedAddress) {
  EndpointPair pair;
  UdpPeer server;
  UdpPeer elsewhere;
  // Started rather than run to its end, because this thread must play the server while the query
  // waits.
  auto query = tunnel::testing::start(pair, pair.dial->reflexiveCandidate("127.0.0.1", server.port(), 2.0));
  const auto request = server.receive(2s);
  ASSERT_TRUE(request);
  // From the main socket: the mapped address is that of the socket carrying the sessions.
  EXPECT_EQ(request->sender.port, pair.dial->localPort());
  const auto transaction = testing_support::bindingRequestTransaction(request->bytes);
  ASSERT_TRUE(transaction);
  // Only the transaction ties this answer to the query: it leaves from a socket that was never
  // asked.
  elsewhere.send(testing_support::bindingResponse(*transaction, *SocketAddress::parse("203.0.113.7", 4500)),
                 request->sender);
  ASSERT_EQ(query.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(query.get(), Candidate(Candidate::Kind::reflexive, "203.0.113.7", 4500));
  EXPECT_EQ(pair.run(pair.dial->counts()).stunWaiters, 0u);
}

TEST(EndpointReflexive, AnUnansweredQueryAsksThriceThenTimesOut) {
  EndpointPair pair;
  UdpPeer server;
  // Taken before the query starts, so the measured time cannot come out shorter than the query's
  // own 1.2 s.
  const auto start = std::chrono::steady_clock::now();
  auto query = tunnel::testing::start(pair, pair.dial->reflexiveCandidate("127.0.0.1", server.port(), 1.2));
  ASSERT_EQ(query.wait_for(3s), std::future_status::ready);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1200ms);
  EXPECT_EQ(failureOf(query), TunnelError::timedOut());
  // The requests queued up in the socket during the wait; listening 500 ms longer would also catch
  // one sent after the time-out.
  const auto requests = requestsIn(server.drain(500ms));
  ASSERT_EQ(requests.size(), 3u);  // at 0, 0.3 and 0.8 s, and none after the time-out
  // A repeat is the same request, transaction included, so an answer to any of them would fit.
  EXPECT_EQ(requests[0].bytes, requests[2].bytes);
  // A late answer finds no waiter and changes nothing.
  server.send(testing_support::bindingResponse(*testing_support::bindingRequestTransaction(requests[0].bytes),
                                               *SocketAddress::parse("203.0.113.7", 4500)),
              requests[0].sender);
  EXPECT_EQ(pair.run(pair.dial->counts()).stunWaiters, 0u);
}

TEST(EndpointReflexive, FailuresNameTheirCause) {
  EndpointPair pair;
  UdpPeer server;
  // The .invalid domain is reserved and never resolves, so this fails at the lookup, before a
  // server matters.
  EXPECT_EQ(tunnel::testing::errorOf(pair, pair.dial->reflexiveCandidate("no-such-host.invalid", 3478, 1.0)),
            TunnelError::signaling("cannot resolve no-such-host.invalid"));

  // Closed while waiting, and closed before asking.
  auto waiting = tunnel::testing::start(pair, pair.dial->reflexiveCandidate("127.0.0.1", server.port(), 5.0));
  // The request's arrival shows that the query is already waiting, so close() meets it midway.
  ASSERT_TRUE(server.receive(2s));
  pair.dial->close();
  // Well below the query's own 5 s, so it is the close that ends it and not the time-out.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(failureOf(waiting), TunnelError::closed());
  EXPECT_EQ(tunnel::testing::errorOf(pair, pair.dial->reflexiveCandidate("127.0.0.1", server.port(), 1.0)),
            TunnelError::closed());
}

TEST(EndpointNATCheck, NeedsAnIPv4Server) {
  EndpointPair pair;
  // The failure comes back as the description's text, not as an exception.
  EXPECT_EQ(pair.run(pair.dial->describeNAT("::1", 3478)), "no IPv4 address for ::1");
}

TEST(EndpointPunch, ProbesEveryCandidateFromTheMainSocketAndKeepsTheRelayOpen) {
  EndpointPair pair;
  UdpPeer peer;
  UdpPeer relay;
  const platform::Bytes session(16, 0x5a);
  pair.answer->punch({Candidate(Candidate::Kind::host, "127.0.0.1", peer.port())},
                     tunnel::RelayTicket{"127.0.0.1", relay.port(), session}, 0.5,
                     pair.dialIdentity.publicKeys().agreement);
  // Listens a second past the punch's 0.5 s, so a fourth tick would be counted too.
  const auto probes = peer.drain(1500ms);
  // Ticks at 0, 0.25 and 0.5 s.
  ASSERT_EQ(probes.size(), 3u);
  for (const auto& probe : probes) {
    EXPECT_EQ(probe.bytes.size(), tunnel::Wire::kProbeSize);
    EXPECT_EQ(probe.bytes[0], 0x04);
    // A NAT opens its mapping for the port that sent the probe, so probes from another socket
    // would not help the sessions.
    EXPECT_EQ(probe.sender.port, pair.answer->localPort());
  }
  const auto keepAlives = relay.drain(200ms);
  ASSERT_EQ(keepAlives.size(), 3u);
  // One leading byte, the 16 session bytes at 1 to 16, the role at 17, then a whole probe.
  EXPECT_EQ(keepAlives[0].bytes.size(), 1 + 16 + 1 + tunnel::Wire::kProbeSize);
  EXPECT_EQ(keepAlives[0].bytes[17], 1);  // the answering side's role
  EXPECT_EQ(pair.run(pair.answer->counts()).punches, 0u);  // gone once it has ended
}

TEST(EndpointPunch, OnePeerHasOnePunchAtATimeAndCloseStopsThemAll) {
  EndpointPair pair;
  UdpPeer first;
  UdpPeer second;
  UdpPeer other;
  const auto key = pair.dialIdentity.publicKeys().agreement;
  const platform::Bytes otherKey(32, 7);
  // 12 s outlasts the waits below, so a silence there is not a punch running out by itself.
  pair.answer->punch({Candidate(Candidate::Kind::host, "127.0.0.1", first.port())}, std::nullopt, 12, key);
  ASSERT_TRUE(first.receive(2s));
  pair.answer->punch({Candidate(Candidate::Kind::host, "127.0.0.1", second.port())}, std::nullopt, 12, key);
  pair.answer->punch({Candidate(Candidate::Kind::host, "127.0.0.1", other.port())}, std::nullopt, 12, otherKey);
  ASSERT_TRUE(second.receive(2s));
  ASSERT_TRUE(other.receive(2s));
  // Discards what was sent before the replacement took hold; the next 600 ms span two ticks of
  // 0.25 s, so a punch still running would show.
  first.drain(100ms);
  EXPECT_TRUE(first.drain(600ms).empty());  // replaced by the second punch of that peer
  EXPECT_EQ(pair.run(pair.answer->counts()).punches, 2u);

  pair.answer->close();
  EXPECT_TRUE(testing_support::waitUntil([&] { return pair.run(pair.answer->counts()).punches == 0; }, 2s));
  second.drain(100ms);
  EXPECT_TRUE(second.drain(600ms).empty());
  // A closed endpoint does not start a punch.
  pair.answer->punch({Candidate(Candidate::Kind::host, "127.0.0.1", first.port())}, std::nullopt, 12, key);
  // This socket has been silent since its punch was replaced, so a datagram here could only come
  // from the new call.
  EXPECT_TRUE(first.drain(600ms).empty());
}

}  // namespace
