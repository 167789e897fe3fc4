// The flow controller's rules with the time given by hand.

#include <gtest/gtest.h>

#include <vector>

#include "server/flow_controller.h"

namespace {

using server::FlowController;

// A controller that has measured `rtt` and had `bytes` confirmed at time `at`.
FlowController measured(double rtt, std::int64_t bytes, double at) {
  // Nothing stays in flight here, since the second request confirms the one update. That single
  // confirmation is all the last second holds, so the delivery rate at `at` is `bytes` a second.
  FlowController flow;
  flow.didReceiveRequest(at - rtt);  // the first request precedes every update
  flow.didSend(bytes, at - rtt);
  flow.didReceiveRequest(at);
  return flow;
}

// Before any confirmation the window is 262,144 bytes, and the bytes in flight must be strictly
// below it. canSend takes no size, so with nothing in flight an update may go however large it is;
// after 300,000 bytes the next one has to wait.
TEST(FlowControllerTest, OneUpdateMayAlwaysGoAndMoreOnlyBelowTheFirstWindow) {
  FlowController fresh;
  EXPECT_TRUE(fresh.canSend(0));
  EXPECT_EQ(fresh.window(0), 262'144);

  FlowController large;
  large.didSend(300'000, 0);
  EXPECT_FALSE(large.canSend(0));

  FlowController small;
  small.didSend(200'000, 0);
  EXPECT_TRUE(small.canSend(0));
  small.didSend(62'144, 0);
  EXPECT_FALSE(small.canSend(0)) << "262,144 in flight is not below the window";

  FlowController empty;
  empty.didSend(0, 0);
  EXPECT_TRUE(empty.canSend(0)) << "nothing in flight";
}

TEST(FlowControllerTest, EveryRequestAfterTheFirstConfirmsTheOldestUpdate) {
  FlowController flow;
  flow.didSend(1000, 0);
  flow.didSend(2000, 0.5);
  flow.didReceiveRequest(1);
  EXPECT_EQ(flow.inFlightBytes(), 3000) << "the first request confirms nothing";
  // The round trip is an optional that stays empty until the first confirmation, so it may be
  // dereferenced only after the next request.
  EXPECT_FALSE(flow.minimumRTT());

  // This confirms the 1,000 bytes sent at 0, not the 2,000 sent at 0.5: the round trip is 1.25 -
  // 0, and 3,000 - 1,000 bytes stay in flight.
  flow.didReceiveRequest(1.25);
  EXPECT_EQ(flow.inFlightBytes(), 2000);
  EXPECT_DOUBLE_EQ(*flow.minimumRTT(), 1.25);
  EXPECT_DOUBLE_EQ(flow.deliveryRate(1.25), 1000);

  flow.didReceiveRequest(1.5);
  EXPECT_EQ(flow.inFlightBytes(), 0);
  EXPECT_DOUBLE_EQ(*flow.minimumRTT(), 1.0) << "the smaller round trip wins";

  flow.didReceiveRequest(2);
  EXPECT_DOUBLE_EQ(*flow.minimumRTT(), 1.0) << "a request with nothing outstanding confirms nothing";
  // The confirmations at 1.25 and 1.5 are both less than a second old at 2, so 1,000 + 2,000 bytes
  // count.
  EXPECT_DOUBLE_EQ(flow.deliveryRate(2), 3000);

  flow.didSend(10, 3);
  flow.didReceiveRequest(4);
  EXPECT_DOUBLE_EQ(*flow.minimumRTT(), 1.0) << "the minimum never grows";
}

// Sent at 10 and confirmed at 9 would be a round trip of -1 s, which is clamped to 0. Twice zero
// seconds of delivery is an empty window, so the smallest window, 16,384, applies.
TEST(FlowControllerTest, ARoundTripIntoThePastCountsAsZero) {
  FlowController flow;
  flow.didReceiveRequest(0);
  flow.didSend(5000, 10);
  flow.didReceiveRequest(9);
  EXPECT_DOUBLE_EQ(*flow.minimumRTT(), 0);
  EXPECT_EQ(flow.window(9), 16'384);
}

TEST(FlowControllerTest, TheWindowIsTwiceTheMinimumRoundTripOfDeliveredBytes) {
  // 2 * 0.05 s * 400,000 bytes a second = 40,000 bytes.
  EXPECT_EQ(measured(0.05, 400'000, 10).window(10), 40'000);
  EXPECT_EQ(measured(0.05, 100'000, 10).window(10), 16'384) << "10,000 is below the smallest window";

  auto flow = measured(0.05, 400'000, 10);
  flow.didSend(39'999, 10);
  EXPECT_TRUE(flow.canSend(10));
  flow.didSend(1, 10);
  EXPECT_FALSE(flow.canSend(10));
}

TEST(FlowControllerTest, ConfirmationsCountForOneSecondAndAreKeptForTwo) {
  auto flow = measured(0.1, 1000, 10);
  EXPECT_DOUBLE_EQ(flow.deliveryRate(11), 1000) << "exactly one second old";
  EXPECT_DOUBLE_EQ(flow.deliveryRate(11.001), 0);

  // Removal shows when the rate is asked about an earlier time, which counts every entry
  // that is still kept.
  flow.didSend(500, 11);
  flow.didReceiveRequest(12);
  // The 1,000 bytes confirmed at 10 and the 500 confirmed at 12 both count, because entries later
  // than the time asked about are not left out.
  EXPECT_DOUBLE_EQ(flow.deliveryRate(10), 1500) << "the entry exactly 2 s old is kept";
  flow.didSend(250, 11);
  flow.didReceiveRequest(12.0001);
  // The 1,000 bytes from 10 are gone, which leaves 500 + 250.
  EXPECT_DOUBLE_EQ(flow.deliveryRate(10), 750) << "2 s and a little: removed";
}

// adjustBitrate returns a value only when the bitrate changes, and a change needs a full second
// since the clock started, so the call at 0.5 gives nothing.
TEST(FlowControllerTest, TheBitrateRisesBy15PercentEachSecondUpToTheMaximum) {
  FlowController flow;
  EXPECT_EQ(flow.bitrate(), 6'000'000);
  EXPECT_FALSE(flow.adjustBitrate(0)) << "the first call only starts the clock";
  EXPECT_FALSE(flow.adjustBitrate(0.5));
  // Each step is the last one times 1.15, rounded to a whole number: 9,125,250 * 1.15 =
  // 10,494,037.5 gives 10,494,038. The ninth would be about 21.1 million and is cut to the
  // maximum.
  const std::vector<std::int64_t> climb = {6'900'000,  7'935'000,  9'125'250,  10'494'038, 12'068'144,
                                           13'878'366, 15'960'121, 18'354'139, 20'000'000};
  double at = 0;
  for (const auto expected : climb) {
    at += 1;
    EXPECT_EQ(flow.adjustBitrate(at), expected) << "at " << at;
  }
  EXPECT_FALSE(flow.adjustBitrate(at + 1)) << "no change at the maximum";
  EXPECT_EQ(flow.bitrate(), 20'000'000);
}

// After a drop the new bitrate is 80 % of the delivery rate in bits: 500,000 * 8 * 0.8 =
// 3,200,000. For 100,000 bytes that is 640,000, below the minimum of 1,000,000.
TEST(FlowControllerTest, ADropSetsTheBitrateFromTheDeliveryRateOrHalvesIt) {
  struct Case {
    const char* name;
    std::int64_t confirmedBytes;  // 0: nothing confirmed
    int increasesFirst;           // climbs from 6,000,000 before the drop
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"80 % of 500,000 bytes a second", 500'000, 0, 3'200'000},
      {"nothing confirmed: half", 0, 0, 3'000'000},
      {"a delivery of 100,000 bytes a second is raised to the minimum", 100'000, 0, 1'000'000},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The confirmation at 0.5 is half a second old when the bitrate is adjusted at 1, so it still
    // counts towards the delivery rate.
    FlowController flow = test.confirmedBytes > 0 ? measured(0.1, test.confirmedBytes, 0.5) : FlowController();
    ASSERT_FALSE(flow.adjustBitrate(0));
    flow.noteDropped();
    EXPECT_EQ(flow.adjustBitrate(1), test.expected);
  }
}

TEST(FlowControllerTest, HalvingStopsAtTheMinimum) {
  FlowController flow;
  flow.adjustBitrate(0);
  flow.noteDropped();
  EXPECT_EQ(flow.adjustBitrate(1), 3'000'000);
  flow.noteDropped();
  EXPECT_EQ(flow.adjustBitrate(2), 1'500'000);
  flow.noteDropped();
  EXPECT_EQ(flow.adjustBitrate(3), 1'000'000) << "750,000 raised to the minimum";
  flow.noteDropped();
  // The drop is used up here although no value comes back; were it kept, the call at 5 could not
  // climb to 1,000,000 * 1.15.
  EXPECT_FALSE(flow.adjustBitrate(4)) << "no change at the minimum";
  EXPECT_EQ(flow.adjustBitrate(5), 1'150'000) << "the drop was cleared by the call that changed nothing";
}

// The call that starts the clock must not clear a noted drop, or the congestion seen before it
// would be lost and the bitrate would rise at 1 instead of halving.
TEST(FlowControllerTest, ADropBeforeTheFirstAdjustmentAppliesToTheSecond) {
  FlowController flow;
  flow.noteDropped();
  EXPECT_FALSE(flow.adjustBitrate(0));
  EXPECT_EQ(flow.adjustBitrate(1), 3'000'000);
  EXPECT_EQ(flow.adjustBitrate(2), 3'450'000) << "the drop was consumed";
}

}  // namespace
