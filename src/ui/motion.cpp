#include "ui/motion.h"

#include <algorithm>

namespace pindrel::ui {
namespace {

// One coordinate of the curve at parameter u, with the control values c1 and c2 (the ends are 0
// and 1).
double bezier(double u, double c1, double c2) {
  const double v = 1 - u;
  return 3 * v * v * u * c1 + 3 * v * u * u * c2 + u * u * u;
}

}  // namespace

double easeOut(double progress) {
  if (!(progress > 0)) return 0;
  if (progress >= 1) return 1;
  // x(u) rises monotonically from 0 to 1: find the u where it meets `progress`.
  double low = 0, high = 1;
  for (int i = 0; i < 40; ++i) {
    const double mid = (low + high) / 2;
    (bezier(mid, 0, 0.58) < progress ? low : high) = mid;
  }
  return bezier((low + high) / 2, 0, 1);
}

void BarsMotion::jump(const Heights& heights) {
  from_ = heights;
  to_ = heights;
}

void BarsMotion::moveTo(const Heights& heights, platform::SteadyTime now) {
  if (heights == to_) return;
  from_ = at(now);
  to_ = heights;
  start_ = now;
}

BarsMotion::Heights BarsMotion::at(platform::SteadyTime now) const {
  if (!moving(now)) return to_;
  const double share = easeOut(std::chrono::duration<double>(now - start_) / kDuration);
  Heights shown{};
  for (std::size_t i = 0; i < shown.size(); ++i) shown[i] = from_[i] + (to_[i] - from_[i]) * share;
  return shown;
}

int spinnerStep(platform::SteadyTime now) {
  return static_cast<int>((now.time_since_epoch() / kSpinnerStep) % kSpinnerSpokes);
}

}  // namespace pindrel::ui
