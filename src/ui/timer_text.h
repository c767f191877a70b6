#pragma once
// The running recording's clock as the panel and the tray show it: "mm:ss", and "h:mm:ss" from an
// hour on. Not localized, written without a locale. Any thread.

#include <cstdint>
#include <string>

namespace pindrel::ui {

// Negative seconds read as 0.
std::string formatTimer(std::int64_t seconds);

}  // namespace pindrel::ui
