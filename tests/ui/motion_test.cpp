// The level bars' ease and the spinner's turn, read off a clock.

#include "ui/motion.h"

#include <gtest/gtest.h>

namespace pindrel::ui {
namespace {

using namespace std::chrono_literals;
using Heights = BarsMotion::Heights;

TEST(EaseOutTest, StartsFastEndsSlowAndHoldsAtTheEnds) {
  const struct {
    double progress;
    double share;
  } cases[] = {{-0.5, 0}, {0, 0}, {0.25, 0.3781}, {0.5, 0.6846}, {0.75, 0.9065}, {1, 1}, {1.5, 1}};
  for (const auto& c : cases) EXPECT_NEAR(easeOut(c.progress), c.share, 0.002) << c.progress;
  double last = 0;
  // Strictly rising over 100 samples, so the ease has no flat stretch or step back that a bar
  // would show as a stall.
  for (int i = 1; i <= 100; ++i) {
    const double now = easeOut(i / 100.0);
    EXPECT_GT(now, last) << i;
    last = now;
  }
}

TEST(BarsMotionTest, EasesToTheNewHeightsIn120Milliseconds) {
  const platform::SteadyTime t0{std::chrono::seconds(100)};
  BarsMotion bars(Heights{3, 3, 3});
  bars.moveTo({12, 9, 6}, t0);
  EXPECT_TRUE(bars.moving(t0));
  EXPECT_EQ(bars.at(t0), (Heights{3, 3, 3}));
  const Heights half = bars.at(t0 + 60ms);
  // With easeOut(0.5) near 0.685 the bar stands at about 9.16 on its way from 3 to 12.
  EXPECT_NEAR(half[0], 3 + 9 * easeOut(0.5), 1e-9);
  EXPECT_GT(half[0], 7.5) << "past the linear midpoint: ease-out";
  EXPECT_TRUE(bars.moving(t0 + 119ms));
  // The move ends at exactly 120 ms, not after it, and the bars then equal the target with no
  // rounding left.
  EXPECT_FALSE(bars.moving(t0 + 120ms));
  EXPECT_EQ(bars.at(t0 + 120ms), (Heights{12, 9, 6}));
  EXPECT_EQ(bars.at(t0 + 10s), (Heights{12, 9, 6}));
}

TEST(BarsMotionTest, ANewLevelMidWayStartsFromWhereTheBarsStand) {
  const platform::SteadyTime t0{std::chrono::seconds(100)};
  BarsMotion bars(Heights{3, 3, 3});
  bars.moveTo({12, 12, 12}, t0);
  const Heights standing = bars.at(t0 + 30ms);
  bars.moveTo({3, 3, 3}, t0 + 30ms);
  EXPECT_EQ(bars.at(t0 + 30ms), standing) << "no jump";
  // The second move gets its own full 120 ms from 30 ms on, so it ends at 150.
  EXPECT_EQ(bars.at(t0 + 150ms), (Heights{3, 3, 3}));

  bars.moveTo({3, 3, 3}, t0 + 200ms);  // the same level again moves nothing
  EXPECT_FALSE(bars.moving(t0 + 200ms));
  bars.moveTo({6, 6, 6}, t0 + 300ms);
  // Called while the move to 6 has only just started; jump drops that move, so nothing is moving
  // at the same instant.
  bars.jump({9, 9, 9});
  EXPECT_FALSE(bars.moving(t0 + 300ms));
  EXPECT_EQ(bars.at(t0 + 300ms), (Heights{9, 9, 9}));
}

TEST(SpinnerTest, TurnsASpokeEveryTwelfthOfASecond) {
  const platform::SteadyTime t0{};
  EXPECT_EQ(spinnerStep(t0), 0);
  EXPECT_EQ(spinnerStep(t0 + kSpinnerStep - 1ns), 0);
  EXPECT_EQ(spinnerStep(t0 + kSpinnerStep), 1);
  EXPECT_EQ(spinnerStep(t0 + 7 * kSpinnerStep), 7);
  // The step wraps after eight: 7 is the last and 8 gives 0 again.
  EXPECT_EQ(spinnerStep(t0 + 8 * kSpinnerStep), 0) << "a whole turn";
}

}  // namespace
}  // namespace pindrel::ui
