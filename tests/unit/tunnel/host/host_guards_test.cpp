// The host's two guards against floods, driven by hand-set clocks: the replay memory (also
// when the wall clock steps back) and the per-sender allowance of pairing requests.

#include <gtest/gtest.h>

#include "tunnel/host/pairing_attempts.h"
#include "tunnel/host/seen_message_ids.h"

namespace {

using tunnel::PairingAttempts;
using tunnel::SeenMessageIDs;

TEST(SeenMessageIDs, AnIdStaysRefusedForItsWholeMemoryWhenTheClockStepsBack) {
  SeenMessageIDs seen;
  EXPECT_TRUE(seen.isFresh("a", 1000));
  EXPECT_TRUE(seen.isFresh("b", 500));  // the wall clock was set back
  EXPECT_FALSE(seen.isFresh("a", 1099));
  // "b" is 600 s old although "a", recorded before it, is not.
  EXPECT_TRUE(seen.isFresh("b", 1100));
  EXPECT_FALSE(seen.isFresh("b", 1101));
  // "a" goes, and with it the first record of "b", which must not take the second along.
  EXPECT_TRUE(seen.isFresh("a", 1600));
  EXPECT_FALSE(seen.isFresh("b", 1650));
  EXPECT_TRUE(seen.isFresh("b", 1700));
  EXPECT_EQ(seen.size(), 2u);
}

TEST(SeenMessageIDs, ForgetsAsTimeGoesOn) {
  SeenMessageIDs seen;
  for (int i = 0; i < 1000; ++i) EXPECT_TRUE(seen.isFresh(std::to_string(i), i));
  EXPECT_FALSE(seen.isFresh("999", 1598.9));
  EXPECT_TRUE(seen.isFresh("new", 1599));
  EXPECT_EQ(seen.size(), 1u);
}

TEST(PairingAttempts, EachSenderHasAFewAtOnceAndTwoASecond) {
  PairingAttempts attempts;
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(attempts.allow("flood", 10)) << i;
  EXPECT_FALSE(attempts.allow("flood", 10));
  EXPECT_FALSE(attempts.allow("flood", 10.4));
  EXPECT_TRUE(attempts.allow("flood", 10.6));
  EXPECT_FALSE(attempts.allow("flood", 10.6));
  EXPECT_TRUE(attempts.allow("genuine", 10.6));
  // A clock that steps back gives nothing back.
  EXPECT_FALSE(attempts.allow("flood", 5));
  EXPECT_TRUE(attempts.allow("flood", 100));
}

TEST(PairingAttempts, TheTableStaysBounded) {
  PairingAttempts attempts;
  for (std::size_t i = 0; i < 3 * PairingAttempts::kMaxSenders; ++i) {
    EXPECT_TRUE(attempts.allow(std::to_string(i), 1));
    EXPECT_LE(attempts.size(), PairingAttempts::kMaxSenders);
  }
}

}  // namespace
