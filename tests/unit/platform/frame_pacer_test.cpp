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
    pacer.taken(changes[i]);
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
      // A thread woken later than the slack, as under load, must not drift.
      for (const auto lateBy : {Clock::duration{}, Clock::duration{3ms}}) {
        const Pictures run = capture(changesEvery(start + phase, kInterval, 600, jitter), start, lateBy);
        const std::string what = std::to_string(phase.count()) + " ms, jitter " + std::to_string(jitter.count()) +
                                 ", late by " + std::to_string(lateBy.count());
        EXPECT_EQ(run.merged, 0u) << what;
        // Once settled, no change waits longer than the pacer's slack.
        const auto worst = *std::max_element(run.latencies.begin() + 3, run.latencies.end());
        EXPECT_LE(worst, kInterval / 4 + lateBy) << what;
        EXPECT_GE(*std::min_element(run.gaps.begin(), run.gaps.end()), kInterval / 2) << what;
      }
    }
  }
}

TEST(FramePacer, AFasterScreenIsHeldToTheFrameRate) {
  const Clock::time_point start{};
  const Pictures run = capture(changesEvery(start, kInterval / 2, 1200), start);  // 120 a second for 10 s
  const std::size_t pictures = run.latencies.size();
  EXPECT_LE(pictures, 601u);
  EXPECT_GE(pictures, 599u);
  EXPECT_GE(*std::min_element(run.gaps.begin(), run.gaps.end()), kInterval * 3 / 4);
}

TEST(FramePacer, AChangeAfterAStillMomentIsTakenAtOnce) {
  const Clock::time_point start{};
  FramePacer pacer(kInterval, start);
  EXPECT_TRUE(pacer.due(start));
  pacer.taken(start);
  EXPECT_FALSE(pacer.due(start + kInterval / 2));
  EXPECT_TRUE(pacer.due(start + 2s));
  pacer.taken(start + 2s);
  EXPECT_GE(pacer.next(), start + 2s + kInterval * 3 / 4);
  // A new setting asks for a picture now, however recent the last.
  pacer.allowNow(start + 2s + 1ms);
  EXPECT_TRUE(pacer.due(start + 2s + 1ms));
}

}  // namespace
