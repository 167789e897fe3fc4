/*
 * Tests how a network path is named and compared, and how it maps to the route shown in the
 * statistics. For a direct path the route follows from the address; spare-port and relay paths
 * have routes of their own whatever the address is. The remaining tests cover the text form of
 * routes and the equality of paths and statistics.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "tunnel/path.h"
#include "tunnel/tunnel_statistics.h"

namespace tunnel {
namespace {

// The result is dereferenced unchecked, so the text must be a valid address. The default port 4500
// appears in the expected descriptions below.
SocketAddress address(const std::string& ip, std::uint16_t port = 4500) { return *SocketAddress::parse(ip, port); }

TEST(TunnelRouteTest, DirectPathsAreClassifiedByTheirAddress) {
  const struct {
    const char* ip;
    TunnelRoute route;
  } cases[] = {
      {"100.63.255.255", TunnelRoute::internet}, {"100.128.0.0", TunnelRoute::internet},
      {"100.64.0.0", TunnelRoute::local},        {"100.127.255.255", TunnelRoute::local},
      {"172.15.0.1", TunnelRoute::internet},     {"172.32.0.1", TunnelRoute::internet},
      {"172.16.0.1", TunnelRoute::local},        {"172.31.255.254", TunnelRoute::local},
      {"169.254.1.1", TunnelRoute::local},       {"192.168.0.1", TunnelRoute::local},
      {"10.1.2.3", TunnelRoute::local},          {"127.0.0.1", TunnelRoute::local},
      {"169.253.1.1", TunnelRoute::internet},    {"192.169.0.1", TunnelRoute::internet},
      {"203.0.113.7", TunnelRoute::internet},    {"::ffff:10.0.0.1", TunnelRoute::local},
      {"fe80::1", TunnelRoute::local},           {"febf::1", TunnelRoute::local},
      {"fec0::1", TunnelRoute::ipv6},            {"fc00::1", TunnelRoute::local},
      {"fd12::1", TunnelRoute::local},           {"::1", TunnelRoute::local},
      {"::", TunnelRoute::ipv6},                 {"2001:db8::1", TunnelRoute::ipv6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(routeOf(Path::direct(address(c.ip))), c.route) << c.ip;
    // Ties the two classifiers together: an address is private exactly when its direct route is
    // local, so a change to one range has to show in both.
    EXPECT_EQ(address(c.ip).isPrivate(), c.route == TunnelRoute::local) << c.ip;
  }
}

TEST(TunnelRouteTest, SparePortsAndRelaysHaveTheirOwnRoutes) {
  // A private address through a spare port is still a spare-port route.
  EXPECT_EQ(routeOf(Path::spare(3, address("10.0.0.1"))), TunnelRoute::sparePort);
  // Loopback would be local on a direct path, but here it is only the relay's own address.
  EXPECT_EQ(routeOf(Path::relay(address("127.0.0.1"), platform::Bytes(16, 7), 0)), TunnelRoute::relay);
}

TEST(TunnelRouteTest, RawValuesRoundTripExactly) {
  for (const auto route : {TunnelRoute::local, TunnelRoute::ipv6, TunnelRoute::internet, TunnelRoute::sparePort,
                           TunnelRoute::relay}) {
    EXPECT_EQ(tunnelRoute(rawValue(route)), route);
  }
  EXPECT_EQ(rawValue(TunnelRoute::sparePort), "sparePort");
  // Parsing is exact: a capital letter, a shortened name, an empty string or a trailing space
  // gives no route.
  for (const char* text : {"Local", "spare", "", "relay "}) EXPECT_FALSE(tunnelRoute(text)) << text;
  // The repeated value must collapse, which needs a hash that agrees with equality.
  std::unordered_set<TunnelRoute> routes{TunnelRoute::local, TunnelRoute::local, TunnelRoute::relay};
  EXPECT_EQ(routes.size(), 2u);
}

// A missing time is a state of its own and not a zero; the last check changes only the final
// count, from 1 to 2.
TEST(TunnelStatisticsTest, AbsentRoundTripTimesAreEqualOnlyToEachOther) {
  const TunnelStatistics none{TunnelRoute::local, std::nullopt, 3, 1};
  const TunnelStatistics some{TunnelRoute::local, 0.01, 3, 1};
  EXPECT_EQ(none, (TunnelStatistics{TunnelRoute::local, std::nullopt, 3, 1}));
  EXPECT_NE(none, some);
  EXPECT_NE(some, (TunnelStatistics{TunnelRoute::local, 0.01, 3, 2}));
}

TEST(PathTest, TextFormsAndEquality) {
  const auto a = address("203.0.113.7");
  const auto b = address("203.0.113.9", 4501);
  EXPECT_EQ(Path::direct(a).description(), "direct 203.0.113.7:4500");
  // The text leaves out the spare port's number and, for a relay, the session and role. Two
  // different paths can read the same, so descriptions cannot stand in for equality.
  EXPECT_EQ(Path::spare(3, a).description(), "direct 203.0.113.7:4500 (spare port)");
  EXPECT_EQ(Path::relay(address("198.51.100.2", 3478), platform::Bytes(16, 1), 0).description(),
            "relay 198.51.100.2:3478");
  EXPECT_EQ(Path::direct(address("2001:db8::1")).description(), "direct [2001:db8::1]:4500");

  EXPECT_EQ(Path::direct(a), Path::direct(a));
  EXPECT_NE(Path::direct(a), Path::direct(b));
  // Spare port 0 is still not the direct path, though the address is the same.
  EXPECT_NE(Path::direct(a), Path::spare(0, a));
  EXPECT_NE(Path::spare(0, a), Path::spare(1, a));
  const auto relay = Path::relay(a, platform::Bytes(16, 1), 0);
  EXPECT_EQ(relay, Path::relay(a, platform::Bytes(16, 1), 0));
  // Each of the next three lines changes one part of the relay path, first the session, then the
  // role, then the address, and each alone makes it unequal.
  EXPECT_NE(relay, Path::relay(a, platform::Bytes(16, 2), 0));
  EXPECT_NE(relay, Path::relay(a, platform::Bytes(16, 1), 1));
  EXPECT_NE(relay, Path::relay(b, platform::Bytes(16, 1), 0));
}

}  // namespace
}  // namespace tunnel
