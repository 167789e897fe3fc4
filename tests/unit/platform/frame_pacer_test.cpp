// The pacing of pictures against screens that change at various rates and phases.

#include "platform/x11/frame_pacer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::x11::FramePacer;
using Clock = FramePacer::Clock;

constexpr Clock::duration kInterval = 16'666'667ns;

struct Pictures {
  std::vector<Clock::duration> latencies;  // from each change to its picture
  std::vector<Clock::duration> gaps;       // between pictures
  std::size_t merged = 0;                  // changes that shared a picture with the one before
};

// Capture as the loop does it: a change waits for the pacer, the capture thread wakes
// `lateBy` after it may, and changes that come before their picture is taken go into it.
Pictures capture(const std::vector<Clock::time_point>& changes, Clock::time_point start,
                 Clock::duration lateBy = {}) {
  FramePacer pacer(kInterval, start);
  Pictures run;
  std::optional<Clock::time_point> last;
  for (std::size_t i = 0; i < changes.size();) {
    const Clock::time_point taken = std::max(changes[i], pacer.next()) + lateBy;
    pacer.taken(taken);
    run.latencies.push_back(taken - changes[i]);
    if (last) run.gaps.push_back(taken - *last);
    last = taken;
    for (++i; i < changes.size() && changes[i] <= taken; ++i) ++run.merged;
  }
  return run;
}

std::vector<Clock::time_point> changesEvery(Clock::time_point first, Clock::duration period, int count,
                                            Clock::duration jitter = {}) {
  std::vector<Clock::time_point> changes;
  for (int k = 0; k < count; ++k) {
    // A fixed pattern of early and late arrivals, up to `jitter` either way.
    const int pattern[] = {0, 3, -2, 1, -3, 2, -1};
    changes.push_back(first + k * period + jitter * pattern[k % 7] / 3);
  }
  return changes;
}

TEST(FramePacer, AScreenChangingOnceAnIntervalIsTakenAsItChangesWhateverThePhase) {
  const Clock::time_point start{};
  for (const auto phase : {0ms, 1ms, 4ms, 8ms, 12ms, 16ms}) {
    for (const auto jitter : {Clock::duration{}, Clock::duration{3ms}}) {
      // A thread woken late, as under load, adds its lateness and nothing more.
      for (const auto lateBy : {Clock::duration{}, Clock::duration{3ms}}) {
        const Pictures run = capture(changesEvery(start + phase, kInterval, 600, jitter), start, lateBy);
        const std::string what = std::to_string(phase.count()) + " ms, jitter " + std::to_string(jitter.count()) +
                                 ", late by " + std::to_string(lateBy.count());
        EXPECT_EQ(run.merged, 0u) << what;
        // No change waits for the pacer, only for the thread.
        EXPECT_EQ(*std::max_element(run.latencies.begin(), run.latencies.end()), lateBy) << what;
        EXPECT_GE(*std::min_element(run.gaps.begin(), run.gaps.end()), kInterval / 2) << what;
      }
    }
  }
}

TEST(FramePacer, FasterScreensAreHeldToTheFrameRate) {
  const Clock::time_point start{};
  // 120 changes a second, and a screen that changes all the time, for 10 s each.
  for (const auto period : {Clock::duration{kInterval / 2}, Clock::duration{1ms}}) {
    const Pictures run = capture(changesEvery(start, period, static_cast<int>(10s / period)), start);
    const std::size_t pictures = run.latencies.size();
    EXPECT_LE(pictures, 604u) << period.count();
    EXPECT_GE(pictures, 599u) << period.count();
    EXPECT_GE(*std::min_element(run.gaps.begin(), run.gaps.end()), kInterval / 2) << period.count();
  }
}

TEST(FramePacer, ASourceThatStallsAndCatchesUpIsTakenAsItChanges) {
  const Clock::time_point start{};
  // 60 a second, but every second the source stands still for three intervals and then
  // makes up for them.
  std::vector<Clock::time_point> changes;
  for (int k = 0; k < 600; ++k) {
    const int inSecond = k % 60;
    const auto due = start + k * kInterval;
    changes.push_back(inSecond >= 30 && inSecond < 33 ? start + (k - inSecond + 33) * kInterval : due);
  }
  std::sort(changes.begin(), changes.end());
  const Pictures run = capture(changes, start);
  // The three held back go into one picture; every other change is taken as it comes.
  EXPECT_EQ(run.merged, 30u);
  std::size_t waited = 0;
  for (const auto latency : run.latencies) waited += latency > 0ns;
  EXPECT_LE(waited, 10u * 2);
}

TEST(FramePacer, AChangeAfterAStillMomentIsTakenAtOnce) {
  const Clock::time_point start{};
  FramePacer pacer(kInterval, start);
  EXPECT_TRUE(pacer.due(start));
  pacer.taken(start);
  EXPECT_FALSE(pacer.due(start + kInterval / 4));
  EXPECT_TRUE(pacer.due(start + 2s));
  pacer.taken(start + 2s);
  EXPECT_GE(pacer.next(), start + 2s + kInterval / 2);
  // A new setting asks for a picture now, however recent the last.
  pacer.allowNow(start + 2s + 1ms);
  EXPECT_TRUE(pacer.due(start + 2s + 1ms));
}

}  // namespace
