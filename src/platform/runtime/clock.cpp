#include "platform/runtime/clock.h"

namespace pindrel::platform {
namespace {

class SystemClock final : public Clock {
 public:
  SteadyTime steadyNow() const override { return std::chrono::steady_clock::now(); }
  WallTime wallNow() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Duration secondsDuration(double seconds) {
  if (!(seconds > 0)) return Duration(0);
  // Compared in seconds: the cast of a value beyond the duration's range would overflow it.
  if (seconds >= std::chrono::duration<double>(kLongestWait).count()) return kLongestWait;
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace pindrel::platform
