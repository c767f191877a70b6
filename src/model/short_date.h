#pragma once
// The short date and time in recording titles: day of month, abbreviated month, 24-hour hours
// and minutes, arranged as English arranges them ("Dec 26, 17:05"), in local time.
//
// Any thread.

#include <string>

#include "platform/runtime/clock.h"

namespace pindrel::model {

std::string shortDate(platform::WallTime at);

}  // namespace pindrel::model
