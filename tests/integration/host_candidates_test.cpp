// Host candidates read from a namespace whose interfaces the test sets up.

#include <gtest/gtest.h>

#include <net/if.h>

#include "support/network_namespace.h"
#include "tunnel/candidate.h"

namespace {

using testing_support::NetworkNamespace;
using tunnel::Candidate;

std::vector<std::string> describe(const std::vector<Candidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.description());
  return out;
}

TEST(HostCandidates, InterfacesOfANamespace) {
  if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root and ip";
  const NetworkNamespace ns("zez-hosts");
  // va/vb: a pair that is up, with private, link-local and global addresses, and one IPv4
  // address on both ends; vx/vy: vx up but its peer down, so vx has no carrier;
  // vz/vw: both down.
  ns.ip({"link", "add", "va", "type", "veth", "peer", "name", "vb"});
  ns.ip({"link", "add", "vx", "type", "veth", "peer", "name", "vy"});
  ns.ip({"link", "add", "vz", "type", "veth", "peer", "name", "vw"});
  ns.ip({"addr", "add", "2001:db8:9::2/64", "dev", "va", "nodad"});
  ns.ip({"addr", "add", "10.9.0.2/24", "dev", "va"});
  ns.ip({"addr", "add", "169.254.7.7/16", "dev", "va"});
  ns.ip({"addr", "add", "10.7.0.1/32", "dev", "va"});
  ns.ip({"addr", "add", "10.9.0.3/24", "dev", "vb"});
  ns.ip({"addr", "add", "10.7.0.1/32", "dev", "vb"});
  ns.ip({"addr", "add", "2001:db8:9::3/64", "dev", "vb", "nodad"});
  ns.ip({"addr", "add", "10.8.0.2/24", "dev", "vx"});
  ns.ip({"addr", "add", "2001:db8:8::2/64", "dev", "vx", "nodad"});
  ns.ip({"addr", "add", "10.6.0.2/24", "dev", "vz"});
  for (const char* link : {"va", "vb", "vx"}) ns.ip({"link", "set", link, "up"});

  std::vector<Candidate> plain, withLoopback;
  bool vaFirst = true;
  ns.run([&] {
    plain = Candidate::host(4500, false);
    withLoopback = Candidate::host(4500, true);
    vaFirst = if_nametoindex("va") < if_nametoindex("vb");
  });
  // Interface order within each family, IPv4 first; the shared 10.7.0.1 is listed once,
  // where its first interface stands.
  std::vector<std::string> v4 = vaFirst ? std::vector<std::string>{"host 10.9.0.2:4500", "host 10.7.0.1:4500", "host 10.9.0.3:4500"}
                                        : std::vector<std::string>{"host 10.9.0.3:4500", "host 10.7.0.1:4500", "host 10.9.0.2:4500"};
  std::vector<std::string> v6 = vaFirst ? std::vector<std::string>{"host [2001:db8:9::2]:4500", "host [2001:db8:9::3]:4500"}
                                        : std::vector<std::string>{"host [2001:db8:9::3]:4500", "host [2001:db8:9::2]:4500"};
  std::vector<std::string> expected = v4;
  expected.insert(expected.end(), v6.begin(), v6.end());
  EXPECT_EQ(describe(plain), expected);
  expected = {"host 127.0.0.1:4500"};
  expected.insert(expected.end(), v4.begin(), v4.end());
  expected.push_back("host [::1]:4500");
  expected.insert(expected.end(), v6.begin(), v6.end());
  EXPECT_EQ(describe(withLoopback), expected);
}

TEST(HostCandidates, OnlyLoopback) {
  if (!NetworkNamespace::available()) GTEST_SKIP() << "needs root and ip";
  const NetworkNamespace ns("zez-hosts");
  std::vector<Candidate> plain, withLoopback;
  ns.run([&] {
    plain = Candidate::host(9, false);
    withLoopback = Candidate::host(9, true);
  });
  EXPECT_TRUE(plain.empty());
  EXPECT_EQ(describe(withLoopback), (std::vector<std::string>{"host 127.0.0.1:9", "host [::1]:9"}));
}

}  // namespace
