#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sim/network_sim.h"

namespace {

using sim::LinkConfig;
using sim::Scenario;

// 100 Mbit/s with 20 ms each way; the queue holds about one bandwidth-delay product
// (400 datagrams of 1238 bytes).
LinkConfig path(double loss) {
  LinkConfig link;
  link.delay = 0.02;
  link.rateBitsPerSecond = 100e6;
  link.queuePackets = 400;
  link.loss = loss;
  link.reorder = 0.01;
  link.duplicate = 0.01;
  return link;
}

class FiftyMegabytes : public testing::TestWithParam<double> {};

TEST_P(FiftyMegabytes, TwentySeedsDeliverEveryByteOnce) {
  const double loss = GetParam();
  // ZEZ_TRANSFER_SEEDS runs the first few seeds alone: the sanitizer suite takes two, at a
  // tenth of the cost, while the optimised build runs all twenty.
  const char* configured = std::getenv("ZEZ_TRANSFER_SEEDS");
  const std::uint64_t seeds = configured ? std::stoull(configured) : 20;
  for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
    Scenario scenario;
    scenario.seed = seed;
    scenario.bytes = 50'000'000;
    scenario.forward = path(loss);
    scenario.backward = path(loss);
    const auto outcome = sim::runTransfer(scenario);
    EXPECT_EQ(sim::checkOutcome(outcome, true), "") << "loss " << loss << " seed " << seed;
    EXPECT_EQ(outcome.bytesRead, scenario.bytes);
  }
}

INSTANTIATE_TEST_SUITE_P(Loss, FiftyMegabytes, testing::Values(0.0, 0.001, 0.01, 0.05),
                         [](const auto& param) { return "permille_" + std::to_string(int(param.param * 1000)); });

// Slow start overshoots a queue of one bandwidth-delay product: hundreds of datagrams are
// dropped at once, more holes than an ACK has ranges. The peer holds what arrived above
// them without reporting it until the resent segments fill the holes, so all of that is
// acknowledged late. The round-trip estimate must stay the path's (40 ms, plus at most
// 40 ms of queue), or the loss rule waits for seconds, time-outs take over one segment at
// a time and the window starts again from 2.
TEST(StreamSimulation, OvershootIntoAFullQueueKeepsTheRoundTripEstimate) {
  LinkConfig link;
  link.delay = 0.02;
  link.rateBitsPerSecond = 100e6;
  link.queuePackets = 400;
  Scenario scenario;
  scenario.bytes = 50'000'000;
  scenario.forward = link;
  scenario.backward = link;
  const auto outcome = sim::runTransfer(scenario);
  ASSERT_EQ(sim::checkOutcome(outcome, true), "");
  EXPECT_GT(outcome.datagramsDropped, 100u) << "the queue must overflow for this to show anything";
  EXPECT_LT(outcome.largestSmoothedRTT, 0.1);
  EXPECT_GT(outcome.goodputBitsPerSecond(), 60e6);
}

TEST(StreamSimulation, SameSeedSameRun) {
  Scenario scenario;
  scenario.seed = 42;
  scenario.bytes = 3'000'000;
  scenario.forward = path(0.02);
  scenario.backward = path(0.02);
  const auto a = sim::runTransfer(scenario);
  const auto b = sim::runTransfer(scenario);
  EXPECT_EQ(a.events, b.events);
  EXPECT_EQ(a.retransmissions, b.retransmissions);
  EXPECT_EQ(a.deliveredTime, b.deliveredTime);
  scenario.seed = 43;
  EXPECT_NE(sim::runTransfer(scenario).events, a.events);
}

TEST(StreamSimulation, SilenceLongerThanTheIdleTimeOutEndsBothStreams) {
  Scenario scenario;
  scenario.bytes = 20'000'000;
  scenario.forward = path(0);
  scenario.backward = path(0);
  scenario.forward.blackouts = {{0.5, 100}};
  scenario.backward.blackouts = {{0.5, 100}};
  const auto outcome = sim::runTransfer(scenario);
  EXPECT_EQ(sim::checkOutcome(outcome, false), "");
  EXPECT_FALSE(outcome.delivered);
  EXPECT_TRUE(outcome.senderTimedOut);
  EXPECT_TRUE(outcome.receiverTimedOut);
  EXPECT_LT(outcome.endTime, 0.5 + 20 + 0.1);
}

TEST(StreamSimulation, StalledReaderClosesTheWindowAndProbesReopenIt) {
  Scenario scenario;
  scenario.bytes = 12'000'000;  // more than the receive window of about 4.8 MB
  scenario.forward = path(0);
  scenario.backward = path(0);
  scenario.readerStalls = {{0.2, 12.0}};
  const auto outcome = sim::runTransfer(scenario);
  EXPECT_EQ(sim::checkOutcome(outcome, true), "");
  EXPECT_GT(outcome.deliveredTime, 12.0);
}

// Random paths, loss from 0 to 30 %, blackouts of several seconds, slow readers: every run
// must end delivered or timed out, with intact data and no busy loop.
TEST(StreamSimulation, StressRandomScenarios) {
  sim::Random random(2024);
  int delivered = 0;
  constexpr int kRuns = 2000;
  for (int run = 0; run < kRuns; ++run) {
    Scenario scenario;
    scenario.seed = random.next();
    scenario.bytes = 1 + static_cast<std::size_t>(random.uniform() * random.uniform() * 400'000);
    for (auto* link : {&scenario.forward, &scenario.backward}) {
      link->delay = 0.001 + random.uniform() * 0.15;
      link->rateBitsPerSecond = random.chance(0.2) ? 0 : 1e6 + random.uniform() * 200e6;
      link->queuePackets = random.chance(0.3) ? 0 : 4 + static_cast<std::size_t>(random.uniform() * 400);
      link->loss = random.uniform() * 0.3;
      link->reorder = random.uniform() * 0.1;
      link->reorderDelay = random.uniform() * 0.05;
      link->duplicate = random.uniform() * 0.05;
      if (random.chance(0.3)) {
        const double from = random.uniform() * 5;
        link->blackouts.push_back({from, from + 0.5 + random.uniform() * 8});
      }
    }
    if (random.chance(0.1)) scenario.readerStalls.push_back({random.uniform() * 2, 2 + random.uniform() * 6});
    const auto outcome = sim::runTransfer(scenario);
    ASSERT_EQ(sim::checkOutcome(outcome, false), "") << "run " << run << " seed " << scenario.seed;
    delivered += outcome.delivered;
  }
  // Most runs deliver; the rest lost 20 s of acknowledgements to bad luck.
  EXPECT_GT(delivered, kRuns * 9 / 10);
}

}  // namespace
