#pragma once
// Durations as the user reads them. Fixed formats, independent of the process's C locale.
//
// Any thread.

#include <cstdint>
#include <string>

#include "platform/runtime/clock.h"

namespace pindrel::common {

// A duration in whole minutes: the seconds over 60 rounded half away from zero, shown as at least
// 1 ("%ld min"), and from 60 minutes on as hours and minutes ("%ld h %02ld min").
std::string formatMinutes(std::int64_t seconds);

// The whole seconds of a span in decimal, the fraction dropped ("12" for 12.9 s).
std::string wholeSeconds(platform::Duration span);

}  // namespace pindrel::common
