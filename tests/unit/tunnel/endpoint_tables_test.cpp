// The endpoint's bookkeeping on its own: the init budget, the handshake timestamps and the
// table of dials and their rounds, without sockets or a strand.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tunnel/device_identity.h"
#include "tunnel/dial_table.h"
#include "tunnel/handshake_init_budget.h"
#include "tunnel/handshake_replay_guard.h"

namespace tunnel {
namespace {

// The budget holds at most 4 tokens and gains 4 a second. The refusal at 10.2 must not cost the
// 0.8 gained by then: at 10.3 the gain since 10.0 is 1.2, which admits one init and leaves 0.2,
// too little for the next.
TEST(HandshakeInitBudgetTest, ABurstOfItsRateThenItsRateASecond) {
  HandshakeInitBudget budget(4);
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.admit(10.0)) << i;
  EXPECT_FALSE(budget.admit(10.0));
  EXPECT_FALSE(budget.admit(10.2)) << "0.8 of a token";
  EXPECT_TRUE(budget.admit(10.3)) << "a whole token after a quarter second";
  EXPECT_FALSE(budget.admit(10.3));
  // A long silence refills the burst, never beyond it.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(budget.admit(100.0)) << i;
  EXPECT_FALSE(budget.admit(100.0));
}

// isFresh() only compares and accept() records, so asking about a timestamp does not use it up.
TEST(HandshakeReplayGuardTest, OnlyATimestampAboveTheLastAcceptedOfTheSameKeyIsFresh) {
  HandshakeReplayGuard guard;
  const platform::Bytes a(32, 0xaa);
  const platform::Bytes b(32, 0xbb);
  EXPECT_TRUE(guard.isFresh(a, 1));
  EXPECT_FALSE(guard.isFresh(a, 0)) << "zero is never above anything";
  guard.accept(a, 500);
  EXPECT_FALSE(guard.isFresh(a, 500)) << "the same init again";
  EXPECT_FALSE(guard.isFresh(a, 499)) << "delayed behind a newer one";
  EXPECT_TRUE(guard.isFresh(a, 501));
  EXPECT_TRUE(guard.isFresh(b, 1)) << "each key on its own";
  // Asking about b left no entry behind; only the accepted key takes up room.
  EXPECT_EQ(guard.size(), 1u);
}

// Each result is the clock's value or one above the last result, whichever is larger: after 1'001,
// a clock of 10 gives 1'002. The floor is 1, even for -7, because isFresh() refuses 0.
TEST(HandshakeReplayGuardTest, ItsOwnTimestampsRiseWhenTheClockStandsOrGoesBack) {
  HandshakeReplayGuard guard;
  EXPECT_EQ(guard.next(1'000), 1'000u);
  EXPECT_EQ(guard.next(1'000), 1'001u);
  EXPECT_EQ(guard.next(10), 1'002u) << "the clock was set back";
  EXPECT_EQ(guard.next(5'000), 5'000u);
  HandshakeReplayGuard beforeTheEpoch;
  EXPECT_EQ(beforeTheEpoch.next(-7), 1u);
}

class DialTableTest : public ::testing::Test {
 protected:
  // The table owns the dial from here on, so the reference is good only as long as the table, or
  // whoever takes the dial from it, keeps it alive.
  TunnelDial& addDial(const std::string& id) {
    auto dial = std::make_unique<TunnelDial>();
    dial->id = id;
    return table_.add(std::move(dial));
  }
  NoiseIK::Initiator initiator() const {
    return NoiseIK::Initiator(dialer_.agreement(), responder_.publicKeys().agreement, platform::Bytes(8, 1));
  }

  DeviceIdentity dialer_;
  DeviceIdentity responder_;
  DialTable table_;
};

TEST_F(DialTableTest, ADialKeepsItsNewestRoundsAndForgetsTheOldest) {
  auto& dial = addDial("d");
  // Two rounds more than fit push out the two oldest, indexes 1 and 2, so 3 is the lowest one
  // left.
  for (std::uint32_t index = 1; index <= DialTable::kMaximumRounds + 2; ++index) table_.addRound(dial, index, initiator());
  EXPECT_EQ(table_.roundCount(), DialTable::kMaximumRounds);
  EXPECT_EQ(dial.rounds.size(), DialTable::kMaximumRounds);
  EXPECT_EQ(table_.findRound(1), nullptr) << "a late reply to an evicted round finds nothing";
  EXPECT_EQ(table_.findRound(2), nullptr);
  ASSERT_NE(table_.findRound(3), nullptr);
  EXPECT_EQ(table_.findRound(3)->dial, "d");
  EXPECT_TRUE(table_.hasRound(DialTable::kMaximumRounds + 2));
}

TEST_F(DialTableTest, TakingADialEndsItsRoundsAndLeavesTheOthers) {
  auto& first = addDial("first");
  auto& second = addDial("second");
  table_.addRound(first, 10, initiator());
  table_.addRound(first, 11, initiator());
  table_.addRound(second, 20, initiator());
  // The spares are set on the dial directly, without telling the table, so ownerOfSpare() has to
  // find them through the dials themselves.
  first.spares = {4, 5};

  EXPECT_EQ(table_.ownerOfSpare(5), &first);
  EXPECT_EQ(table_.ownerOfSpare(6), nullptr);
  const auto taken = table_.take("first");
  ASSERT_NE(taken, nullptr);
  EXPECT_EQ(taken->id, "first");
  EXPECT_EQ(table_.take("first"), nullptr) << "a dial ends at most once";
  EXPECT_FALSE(table_.hasRound(10));
  EXPECT_FALSE(table_.hasRound(11));
  EXPECT_TRUE(table_.hasRound(20));
  EXPECT_EQ(table_.ownerOfSpare(5), nullptr);
  EXPECT_EQ(table_.ids(), std::vector<std::string>{"second"});

  // A dial outlives its last round: the table then counts no rounds but still one dial, which
  // release() hands over.
  table_.eraseRound(20);
  EXPECT_EQ(table_.roundCount(), 0u);
  EXPECT_EQ(table_.size(), 1u);
  EXPECT_EQ(table_.release().size(), 1u);
  EXPECT_TRUE(table_.empty());
}

}  // namespace
}  // namespace tunnel
