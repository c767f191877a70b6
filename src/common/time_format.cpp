/*
 * Turns second counts and time spans into short display strings.
 */
#include "common/time_format.h"

#include <cmath>

#include "platform/runtime/localization.h"

namespace pindrel::common {

std::string formatMinutes(std::int64_t seconds) {
  auto minutes = static_cast<std::int64_t>(std::llround(static_cast<double>(seconds) / 60.0));
  std::int64_t count = minutes < 2 ? 1 : minutes;
  // The form is chosen from the rounded minutes: 3570 s is 59.5, rounds to 60 and reads "1 h 00
  // min".
  if (count < 60) return platform::formatLocalized("%ld min", {count});
  return platform::formatLocalized("%ld h %02ld min", {count / 60, count % 60});
}

std::string wholeSeconds(platform::Duration span) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(span).count());
}

}  // namespace pindrel::common
