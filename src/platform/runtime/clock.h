#pragma once
// Time as the rest of the system sees it. No code outside src/platform reads a std::chrono clock
// directly: it asks a Clock, so that tests can run hours of rules on virtual time.

#include <chrono>

namespace pindrel::platform {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The longest wait a timer, a delayed item or a sleep takes: 146 years, so that a clock reading
// plus the wait cannot overflow. Longer waits are held at it.
inline constexpr Duration kLongestWait = Duration::max() / 2;

// Seconds as a duration: held at kLongestWait above it, at zero below zero (or for NaN).
Duration secondsDuration(double seconds);

// Any thread.
class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic reading: what timers, sleeps and durations are measured in.
  virtual SteadyTime steadyNow() const = 0;
  // Calendar reading: what time stamps and file names show.
  virtual WallTime wallNow() const = 0;
};

// The machine's own clocks.
Clock& systemClock();

}  // namespace pindrel::platform
