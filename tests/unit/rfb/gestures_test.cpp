/*
 * Checks the arithmetic behind touch input and the remote cursor at its limits. A fling becomes
 * momentum if it is fast enough, then advances by time steps until it reports that it has
 * finished. A two-finger gesture takes spread and travel, stays undecided until one passes its
 * limit, and then keeps that decision. A separate test decides whether a movement can shift the
 * picture within the view, and the cursor test covers scale, emptiness and equality.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "rfb/rfb_cursor.h"
#include "rfb/scroll_momentum.h"
#include "rfb/two_finger_gesture.h"

namespace {

using rfb::RectF;
using rfb::ScrollMomentum;
using rfb::SizeF;
using rfb::TwoFingerGesture;
using rfb::VectorF;
using Intent = TwoFingerGesture::Intent;

double speed(VectorF v) { return std::hypot(v.x, v.y); }

TEST(ScrollMomentum, StartsAboveTheStartSpeedAndCapsAtTheMaximum) {
  // The speed is the vector's length: (60, 80) gives exactly 100 and starts, (59, 80) gives about
  // 99.4 and does not. NaN must also be refused, or it would spread through later steps.
  EXPECT_TRUE(ScrollMomentum::make({60, 80}).has_value());
  EXPECT_FALSE(ScrollMomentum::make({59, 80}).has_value());
  EXPECT_FALSE(ScrollMomentum::make({std::nan(""), 200}).has_value());
  EXPECT_FALSE(ScrollMomentum::make({0, 0}).has_value());
  const auto capped = ScrollMomentum::make({0, 12000});
  ASSERT_TRUE(capped.has_value());
  EXPECT_EQ(capped->velocity, (VectorF{0, 6000}));
  const auto diagonal = ScrollMomentum::make({-6000, 8000});
  ASSERT_TRUE(diagonal.has_value());
  // The length is 10000, so both parts shrink by 6000 / 10000. Capping them separately would
  // change the direction.
  EXPECT_NEAR(diagonal->velocity.x, -3600, 1e-9);
  EXPECT_NEAR(diagonal->velocity.y, 4800, 1e-9);
}

TEST(ScrollMomentum, DecaysLikePointNineNineEightPerMillisecond) {
  auto momentum = *ScrollMomentum::make({6000, 0});
  const auto step = momentum.advance(1.0);
  EXPECT_NEAR(speed(momentum.velocity), 6000 * std::pow(0.998, 1000), 1e-6);
  EXPECT_NEAR(speed(momentum.velocity), 810.39, 0.01);
  // The distance is the integral of the decaying speed: (6000 - 810.39) / 2.002, where 2.002 is
  // -1000 * ln 0.998. Speed times time would give 6000 instead.
  EXPECT_NEAR(step.delta.x, 2592.2, 0.1);
  EXPECT_EQ(step.delta.y, 0);
  EXPECT_FALSE(step.finished);

  // The same tail in 1 ms steps travels the same distance and ends after about 2.85 s.
  auto fine = *ScrollMomentum::make({0, -6000});
  double travelled = 0;
  int steps = 0;
  while (true) {
    const auto s = fine.advance(0.001);
    travelled += s.delta.y;
    ++steps;
    // The step limit ends the loop if finished is never reported.
    if (s.finished || steps > 10000) break;
  }
  EXPECT_NEAR(steps / 1000.0, 2.849, 0.002);
  EXPECT_LT(speed(fine.velocity), ScrollMomentum::stopSpeed);
  // The movement is upwards, so the result is negative: about 5980 / 2.002, or -2987. The sum of
  // small steps must match this closed form, so frame rate does not alter the distance.
  EXPECT_NEAR(travelled, -(6000 - speed(fine.velocity)) / -(1000 * std::log(0.998)), 1e-6);
}

TEST(TwoFingerGesture, Classifies) {
  // The rows fit two limits: a travel of at least 12 with the spread below half of it is a drag,
  // otherwise a spread of at least 24 either way is a zoom. Thus (30, 100) is a drag, but (30, 50)
  // is a zoom because 30 exceeds 25.
  const std::tuple<double, double, Intent> cases[] = {
      {5, 12, Intent::drag},       {6, 12, Intent::undecided}, {-30, 5, Intent::zoom},
      {24, 0, Intent::zoom},       {23.9, 0, Intent::undecided}, {-5, 11.9, Intent::undecided},
      {30, 100, Intent::drag},     {30, 50, Intent::zoom},       {0, 0, Intent::undecided},
  };
  for (const auto& [spread, travel, intent] : cases) {
    // A fresh object per row, because a decision would carry over.
    TwoFingerGesture gesture;
    EXPECT_EQ(gesture.update(spread, travel), intent) << spread << " " << travel;
  }
}

TEST(TwoFingerGesture, DecisionIsFinal) {
  TwoFingerGesture gesture;
  EXPECT_EQ(gesture.update(1, 3), Intent::undecided);
  EXPECT_EQ(gesture.update(5, 12), Intent::drag);
  // On its own this input would be a zoom.
  EXPECT_EQ(gesture.update(100, 0), Intent::drag);
  TwoFingerGesture zoom;
  EXPECT_EQ(zoom.update(-40, 0), Intent::zoom);
  EXPECT_EQ(zoom.update(0, 500), Intent::zoom);
}

TEST(TwoFingerGesture, PansPicture) {
  const SizeF view{1000, 800};
  const RectF wider{-200, 0, 1200, 800};
  const RectF filling{0, 0, 1000, 800};
  const RectF taller{0, -100, 1000, 1000};
  const RectF nearlyFilling{-0.4, -0.4, 1000.8, 800.8};
  // The wider picture spans -200 to 1000: its left part is hidden and its right edge is flush, so
  // it can move right but not left. One movable axis is enough, as (10, 3) shows. An overhang of
  // 0.4 does not count as hidden.
  const std::tuple<VectorF, RectF, bool> cases[] = {
      {{10, 0}, wider, true},     {{-10, 0}, wider, false},   {{10, 3}, wider, true},
      {{10, 0}, filling, false},  {{-10, 0}, filling, false}, {{0, 10}, filling, false},
      {{0, -10}, filling, false}, {{0, 10}, taller, true},    {{0, -10}, taller, true},
      {{0, 0}, taller, false},    {{5, 5}, taller, true},     {{10, 0}, nearlyFilling, false},
      {{0, -10}, nearlyFilling, false},
      {{-10, 0}, RectF{-300, 0, 1400, 800}, true},
  };
  for (const auto& [moving, picture, pans] : cases) {
    EXPECT_EQ(TwoFingerGesture::pansPicture(moving, picture, view), pans)
        << moving.x << "," << moving.y << " over " << picture.x << "," << picture.y << " " << picture.width << "x"
        << picture.height;
  }
}

TEST(RFBCursor, ScaleHiddenAndEquality) {
  // Scales below 1 become 1, and equality sees the corrected value: the last check treats 0 and 1
  // as equal.
  EXPECT_EQ(rfb::RFBCursor(1, 1, 0, 0, {0}, 0).scale(), 1);
  EXPECT_EQ(rfb::RFBCursor(1, 1, 0, 0, {0}, -3).scale(), 1);
  EXPECT_EQ(rfb::RFBCursor(1, 1, 0, 0, {0}, 2).scale(), 2);
  EXPECT_TRUE(rfb::RFBCursor(0, 5, 0, 0, {}, 1).isHidden());
  EXPECT_TRUE(rfb::RFBCursor(5, 0, 0, 0, {}, 1).isHidden());
  EXPECT_FALSE(rfb::RFBCursor(1, 1, 0, 0, {0}, 1).isHidden());
  EXPECT_EQ(rfb::RFBCursor::hidden(), rfb::RFBCursor::hidden());
  EXPECT_EQ(rfb::RFBCursor(2, 1, 1, 0, {0xFF000000, 0x80808080}, 2), rfb::RFBCursor(2, 1, 1, 0, {0xFF000000, 0x80808080}, 2));
  EXPECT_NE(rfb::RFBCursor(2, 1, 1, 0, {0xFF000000, 0x80808080}, 2), rfb::RFBCursor(2, 1, 1, 0, {0xFF000000, 0x80808081}, 2));
  EXPECT_EQ(rfb::RFBCursor(1, 1, 0, 0, {7}, 0), rfb::RFBCursor(1, 1, 0, 0, {7}, 1));
}

}  // namespace
