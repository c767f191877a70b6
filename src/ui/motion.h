#pragma once
// What moves on the panel between two states of the model: the level bars easing to new heights
// and the turning spinner. Both are read off a clock at paint time, so a picture depends only on
// the time it is painted at, and a test moves them on virtual time.
//
// Any thread; a BarsMotion is used from one thread at a time.

#include <array>
#include <chrono>

#include "platform/runtime/clock.h"

namespace pindrel::ui {

// The ease-out timing curve, the cubic Bézier through (0, 0), (0, 0), (0.58, 1) and (1, 1): the
// share of a change shown at `progress` (0 to 1) of its time. Outside 0 to 1 it holds at the ends.
double easeOut(double progress);

// Level bars moving to their new heights in 0.12 s, on the ease-out curve.
class BarsMotion {
 public:
  using Heights = std::array<double, 3>;
  static constexpr platform::Duration kDuration = std::chrono::milliseconds(120);

  explicit BarsMotion(const Heights& start = {}) : from_(start), to_(start) {}

  // At once, with nothing on the screen to move.
  void jump(const Heights& heights);
  // From where the bars stand at `now` towards `heights`; a new target mid-way starts from there.
  void moveTo(const Heights& heights, platform::SteadyTime now);
  Heights at(platform::SteadyTime now) const;
  bool moving(platform::SteadyTime now) const { return from_ != to_ && now < start_ + kDuration; }
  const Heights& target() const { return to_; }

 private:
  Heights from_;
  Heights to_;
  platform::SteadyTime start_{};
};

// The spinner's eight spokes: the one that leads at `now`, a spoke further every 1/12 s (a turn
// in two thirds of a second).
inline constexpr int kSpinnerSpokes = 8;
inline constexpr platform::Duration kSpinnerStep = std::chrono::nanoseconds(1'000'000'000 / 12);
int spinnerStep(platform::SteadyTime now);

}  // namespace pindrel::ui
