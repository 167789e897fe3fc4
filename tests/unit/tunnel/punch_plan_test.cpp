/*
 * Checks which addresses a punch attempt aims at and in what order. A PunchPlan turns a peer's
 * candidates into direct targets and a list of ports near the public IPv4 ones; nextTick then
 * returns the direct targets, a window of up to 128 neighbours and 128 random ports per public
 * candidate. A cursor kept in the plan moves that window between calls, so results depend on how
 * many ticks came before. The random source is passed in, which makes the ticks predictable here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tunnel/punch_plan.h"

namespace {

using tunnel::Candidate;
using tunnel::PunchPlan;
using tunnel::SocketAddress;

Candidate host(const std::string& ip, std::uint16_t port) { return {Candidate::Kind::host, ip, port}; }
Candidate reflexive(const std::string& ip, std::uint16_t port) { return {Candidate::Kind::reflexive, ip, port}; }
// For literal addresses only: parse returns an optional, and it is dereferenced unchecked.
SocketAddress at(const std::string& ip, std::uint16_t port) { return *SocketAddress::parse(ip, port); }

TEST(NeighbourPorts, AlternateAboveAndBelowWithinTheUsableRange) {
  struct Case {
    std::uint16_t port;
    int radius;
    std::size_t count;
    std::vector<std::uint16_t> first;
  };
  // For 1500 the two sides alternate until 1024 is reached after 476 steps down, then only higher
  // ports follow, giving 512 + 476 = 988. For port 0, the ports up to 512 are all below 1024, so
  // none remain.
  const std::vector<Case> cases{
      {1500, 512, 988, {1501, 1499, 1502, 1498}},  // 512 above, 476 below stay at or over 1024
      {65535, 512, 512, {65534, 65533, 65532}},    // nothing above
      {0, 512, 0, {}},
      {40000, 0, 2, {40001, 39999}},  // a radius below 1 counts as 1
      {40000, -3, 2, {40001, 39999}},
      {1024, 2, 2, {1025, 1026}},  // 1023 and 1022 are below the range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.port) + " radius " + std::to_string(c.radius));
    const auto ports = tunnel::neighbourPorts(c.port, c.radius);
    ASSERT_EQ(ports.size(), c.count);
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), ports.begin()));
    for (const auto p : ports) EXPECT_GE(p, 1024);
  }
  const auto top = tunnel::neighbourPorts(65535, 512);
  // 65535 - 512 = 65023, the farthest port, comes last.
  EXPECT_EQ(top.back(), 65023);
}

TEST(PunchPlan, HostCandidatesAloneGetOnlyDirectProbes) {
  // The text that is no address is dropped without an error, and host candidates of either IP
  // version are kept.
  PunchPlan plan({host("10.0.0.2", 4000), host("2001:db8::2", 4000), host("not an address", 1)});
  const auto tick = plan.nextTick([] { return 7u; });
  EXPECT_EQ(tick, (std::vector<SocketAddress>{at("10.0.0.2", 4000), at("2001:db8::2", 4000)}));
}

TEST(PunchPlan, OneTickProbesDirectNeighbourAndRandomTargets) {
  // D = 3, N = 988 + 1024 (two public IPv4 candidates), P = 2; the IPv6 reflexive one is
  // probed directly but not swept.
  PunchPlan plan({host("10.0.0.2", 4000), reflexive("203.0.113.7", 1500), reflexive("2001:db8::7", 1500),
                  reflexive("198.51.100.9", 30000)});
  ASSERT_EQ(plan.directTargets().size(), 4u);
  ASSERT_EQ(plan.publicCandidates().size(), 2u);
  EXPECT_EQ(plan.neighbourTargets().size(), 988u + 1024u);

  std::uint32_t next = 0;
  // The draws alternate between the lowest and highest value, which the plan maps to ports 1024
  // and 65535. That makes 256 draws, so the last one is the high value.
  const auto tick = plan.nextTick([&] { return next++ % 2 == 0 ? 0u : PunchPlan::kRandomPortRange - 1; });
  ASSERT_EQ(tick.size(), 4u + 128u + 2u * 128u);
  // Indexes 0 to 3 are the direct targets, 4 to 131 the neighbours, and 132 onward the random
  // ports.
  EXPECT_EQ(tick[4], at("203.0.113.7", 1501));
  // Random ports span 1024...65535, on the candidate's own address.
  EXPECT_EQ(tick[4 + 128], at("203.0.113.7", 1024));
  EXPECT_EQ(tick[4 + 129], at("203.0.113.7", 65535));
  EXPECT_EQ(tick.back(), at("198.51.100.9", 65535));
}

TEST(PunchPlan, TheCursorWalksTheNeighboursAcrossTicksAndWraps) {
  PunchPlan plan({reflexive("203.0.113.7", 1500)});
  const auto& neighbours = plan.neighbourTargets();
  ASSERT_EQ(neighbours.size(), 988u);
  const auto random = [] { return 0u; };
  for (int tick = 0; tick < 7; ++tick) {
    const auto targets = plan.nextTick(random);
    // Direct target first, then 128 neighbours from where the last tick stopped.
    EXPECT_EQ(targets[1], neighbours[tick * 128u]);
    EXPECT_EQ(targets[128], neighbours[tick * 128u + 127]);
  }
  // Seven ticks of 128 have used 896 of the 988 neighbours, leaving 92 for the eighth.
  EXPECT_EQ(plan.cursor(), 896u);
  const auto eighth = plan.nextTick(random);
  EXPECT_EQ(eighth[1], neighbours[896]);
  EXPECT_EQ(eighth[92], neighbours[987]);
  // The window wraps within the tick instead of being cut short: 92 entries from the end, then 36
  // from the start, which is where the cursor stops.
  EXPECT_EQ(eighth[93], neighbours[0]);
  EXPECT_EQ(eighth[128], neighbours[35]);
  EXPECT_EQ(plan.cursor(), 36u);
}

TEST(PunchPlan, APeersListIsBoundedPerKind) {
  std::vector<Candidate> list;
  for (int i = 0; i < 40; ++i) list.push_back(host("10.0.0." + std::to_string(i + 1), 4000));
  for (int i = 0; i < 10; ++i) list.push_back(reflexive("203.0.113." + std::to_string(i + 1), 5000));
  const auto kept = tunnel::boundedCandidates(list);
  // The limits are 16 host and 4 reflexive candidates, the earliest of each kind being kept.
  ASSERT_EQ(kept.size(), 16u + 4u);
  EXPECT_EQ(kept[15], host("10.0.0.16", 4000));
  EXPECT_EQ(kept[16], reflexive("203.0.113.1", 5000));
  EXPECT_EQ(kept[19], reflexive("203.0.113.4", 5000));

  // The full list goes in here, so the plan applies the limits itself.
  PunchPlan plan(list);
  EXPECT_EQ(plan.directTargets().size(), 20u);
  EXPECT_EQ(plan.publicCandidates().size(), 4u);
  // Per tick at most 20 + 128 + 4 * 128 datagrams, whatever the list's length.
  EXPECT_EQ(plan.nextTick([] { return 1u; }).size(), 20u + 128u + 4u * 128u);
}

}  // namespace
