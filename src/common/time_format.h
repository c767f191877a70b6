#pragma once
// Durations as the user reads them. Fixed formats, independent of the process's C locale.
//
// Any thread.

#include <cstdint>
#include <string>

namespace pindrel::common {

// A duration in whole minutes: the seconds over 60 rounded half away from zero, shown as at least
// 1 ("%ld min"), and from 60 minutes on as hours and minutes ("%ld h %02ld min").
std::string formatMinutes(std::int64_t seconds);

}  // namespace pindrel::common
