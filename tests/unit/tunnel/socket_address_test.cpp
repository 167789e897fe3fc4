/*
 * Checks how numeric address texts turn into SocketAddress values and back, and how host names
 * resolve. Expected values are mostly built with parse, so the equality and resolve tests lean on
 * the parsing cases. An IPv4-mapped IPv6 text must give the same value as the plain IPv4 text, in
 * comparison and in hashing.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "tunnel/socket_address.h"

namespace {

using tunnel::SocketAddress;

TEST(SocketAddress, TextForms) {
  struct Case {
    const char* ip;
    std::uint16_t port;
    bool isIPv4;
    const char* text;
    const char* description;
  };
  const Case cases[] = {
      {"127.0.0.1", 5, true, "127.0.0.1", "127.0.0.1:5"},
      {"::ffff:10.0.0.1", 7, true, "10.0.0.1", "10.0.0.1:7"},
      {"::1", 4500, false, "::1", "[::1]:4500"},
      {"2001:DB8::1", 4500, false, "2001:db8::1", "[2001:db8::1]:4500"},
      {"2001:db8:0:0:1:0:0:1", 1, false, "2001:db8::1:0:0:1", "[2001:db8::1:0:0:1]:1"},
      {"::", 0, false, "::", "[::]:0"},
  };
  for (const auto& c : cases) {
    const auto address = SocketAddress::parse(c.ip, c.port);
    // Stops the test here on a failed parse, because the lines below dereference the optional.
    ASSERT_TRUE(address) << c.ip;
    EXPECT_EQ(address->isIPv4(), c.isIPv4) << c.ip;
    EXPECT_EQ(address->ip(), c.text);
    EXPECT_EQ(address->description(), c.description);
  }
  EXPECT_EQ(SocketAddress::parse("::ffff:10.0.0.1", 7), SocketAddress::parse("10.0.0.1", 7));
}

TEST(SocketAddress, RefusesWhatIsNotANumericAddress) {
  for (const char* bad : {"1.2.3", "[::1]", "fe80::1%en0", "localhost", "", " 1.2.3.4", "1.2.3.4:80", "01.2.3.4.5"}) {
    EXPECT_FALSE(SocketAddress::parse(bad, 1)) << bad;
  }
  EXPECT_FALSE(SocketAddress::parse(std::string_view("1.2.3.4\0x", 9), 1));
}

TEST(SocketAddress, EqualityAndHashIncludeThePort) {
  const auto a = *SocketAddress::parse("192.0.2.1", 1);
  const auto b = *SocketAddress::parse("192.0.2.1", 2);
  EXPECT_NE(a, b);
  // The mapped text with port 1 equals a, so three inserts leave two elements. That needs equal
  // values to hash equally too.
  const std::unordered_set<SocketAddress> set{a, b, *SocketAddress::parse("::ffff:192.0.2.1", 1)};
  EXPECT_EQ(set.size(), 2u);
}

TEST(SocketAddress, ResolveNumericTextsWithoutALookup) {
  EXPECT_EQ(SocketAddress::resolve("203.0.113.7", 3478), std::vector{*SocketAddress::parse("203.0.113.7", 3478)});
  EXPECT_EQ(SocketAddress::resolve("::1", 9), std::vector{*SocketAddress::parse("::1", 9)});
}

TEST(SocketAddress, ResolveNames) {
  // "localhost" comes from /etc/hosts: no network is asked.
  const auto local = SocketAddress::resolve("localhost", 3478);
  ASSERT_FALSE(local.empty());
  for (std::size_t i = 0; i < local.size(); ++i) {
    EXPECT_EQ(local[i].port, 3478);
    // Compares each pair once, so a repeated address fails wherever it stands in the list.
    for (std::size_t j = i + 1; j < local.size(); ++j) EXPECT_NE(local[i], local[j]);
  }
  const auto loopback = *SocketAddress::parse("127.0.0.1", 3478);
  // Searches the whole list, since the order of the results and further loopback addresses are
  // left open.
  EXPECT_NE(std::find(local.begin(), local.end(), loopback), local.end());
}

}  // namespace
