// The process's open-files limit and the interface list, against the system itself: the
// tests run in a network namespace of their own, with only loopback up.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>

#include <algorithm>

#include "platform/network_interfaces.h"
#include "platform/open_files_limit.h"

namespace platform {
namespace {

// Puts the soft limit back as it was when the test began.
class OpenFilesLimitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original_), 0); }
  void TearDown() override { ::setrlimit(RLIMIT_NOFILE, &original_); }
  static rlim_t soft() {
    rlimit now{};
    ::getrlimit(RLIMIT_NOFILE, &now);
    return now.rlim_cur;
  }
  rlimit original_{};
};

TEST_F(OpenFilesLimitTest, RaisesTheSoftLimitTowardsTheTargetWithinTheHardOne) {
  if (original_.rlim_max < 300) GTEST_SKIP() << "hard limit " << original_.rlim_max;
  rlimit low = original_;
  low.rlim_cur = 200;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  raiseOpenFilesLimit(256);
  EXPECT_EQ(soft(), 256u);
  raiseOpenFilesLimit(100);
  EXPECT_EQ(soft(), 256u) << "never lowered";
  raiseOpenFilesLimit(static_cast<unsigned long>(original_.rlim_max) + 1000);
  EXPECT_EQ(soft(), original_.rlim_max) << "capped at the hard limit";
}

TEST(NetworkInterfacesTest, ListsLoopbackWithItsFlagsAndOnlyInternetFamilies) {
  const auto addresses = interfaceAddresses();
  for (const auto& entry : addresses) {
    const auto family = entry.socketAddress()->sa_family;
    EXPECT_TRUE(family == AF_INET || family == AF_INET6) << family;
  }
  const auto loopback = std::find_if(addresses.begin(), addresses.end(), [](const InterfaceAddress& entry) {
    const auto* address = entry.socketAddress();
    return address->sa_family == AF_INET &&
           reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  });
  ASSERT_NE(loopback, addresses.end());
  EXPECT_TRUE(loopback->loopback);
  EXPECT_TRUE(loopback->up);
  EXPECT_TRUE(loopback->running);
}

}  // namespace
}  // namespace platform
