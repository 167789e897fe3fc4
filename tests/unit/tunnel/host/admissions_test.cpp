/*
 * Checks a table of keys admitted for a limited time, each with an optional service name, and a
 * comparison of byte strings. Two tests move a clock by hand, so that the end of an admission is
 * hit exactly; the threaded one uses the table's default clock. isAdmitted() heeds the end time
 * and service() does not, so the two can disagree about a key until a later admission clears its
 * expired entry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/manual_clock.h"
#include "tunnel/host/admissions.h"
#include "tunnel/host/constant_time_equal.h"

namespace {

using platform::Bytes;
using testing_support::ManualClock;
using tunnel::Admissions;

TEST(Admissions, AnAdmissionLastsUntilItsEndAndItsServiceOutlivesIt) {
  ManualClock time(1'765'000'000.0);
  Admissions admissions(time.clock());
  const Bytes key(32, 1), other(32, 2);
  EXPECT_FALSE(admissions.isAdmitted(key));
  EXPECT_EQ(admissions.service(key), std::nullopt);

  admissions.admit(key, "capture", 30);
  EXPECT_TRUE(admissions.isAdmitted(key));
  EXPECT_FALSE(admissions.isAdmitted(other));
  time.advance(29.5);
  EXPECT_TRUE(admissions.isAdmitted(key));
  // At its end date exactly the key is no longer admitted, but a connection confirmed now
  // still learns the service its offer named.
  time.advance(0.5);
  EXPECT_FALSE(admissions.isAdmitted(key));
  EXPECT_EQ(admissions.service(key), "capture");

  // Only a later admission, of any key, removes the expired entry.
  admissions.admit(other, std::nullopt, 30);
  EXPECT_EQ(admissions.service(key), std::nullopt);
  EXPECT_TRUE(admissions.isAdmitted(other));
}

TEST(Admissions, TheLastAdmissionOfAKeyWinsWithItsService) {
  ManualClock time(1'765'000'000.0);
  Admissions admissions(time.clock());
  const Bytes key(32, 7);
  admissions.admit(key, "capture", 30);
  time.advance(20);
  // This replaces the whole entry: the end moves from 30 to 50 s, so the key is still admitted at
  // 40, and the absent service overwrites "capture".
  admissions.admit(key, std::nullopt, 30);
  EXPECT_EQ(admissions.service(key), std::nullopt);
  time.advance(20);
  EXPECT_TRUE(admissions.isAdmitted(key));
}

TEST(Admissions, ManyThreadsAdmitAndAsk) {
  Admissions admissions;
  std::vector<std::thread> threads;
  std::atomic<int> misses{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Thread t uses the byte values t * 50 to t * 50 + 49, at most 199, so no two threads
        // share a key and none can overwrite another's entry.
        const Bytes key(32, static_cast<std::uint8_t>(t * 50 + i % 50));
        admissions.admit(key, "capture", 30);
        if (!admissions.isAdmitted(key) || admissions.service(key) != "capture") ++misses;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(misses.load(), 0);
}

TEST(ConstantTimeEqual, ComparesWholeStringsOfEqualLength) {
  const Bytes token = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  Bytes lastByte = token;
  lastByte.back() ^= 0x01;
  Bytes firstByte = token;
  firstByte.front() ^= 0x80;
  struct Case {
    Bytes a, b;
    bool equal;
  };
  // The last case hangs on the length: a loop over the common bytes alone would compare nothing
  // and call an empty string equal to a single zero byte.
  const std::vector<Case> cases = {
      {{}, {}, true},
      {token, token, true},
      {token, lastByte, false},
      {token, firstByte, false},
      {token, Bytes(token.begin(), token.end() - 1), false},
      {Bytes(token.begin(), token.end() - 1), token, false},
      {{}, {0}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(tunnel::constantTimeEqual(cases[i].a, cases[i].b), cases[i].equal) << "case " << i;
  }
}

}  // namespace
