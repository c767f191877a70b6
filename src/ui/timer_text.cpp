/*
 * Formats a count of seconds as clock text; hours are not padded and do not wrap at 24.
 */
#include "ui/timer_text.h"

#include <cstdio>

namespace pindrel::ui {

std::string formatTimer(std::int64_t seconds) {
  if (seconds < 0) seconds = 0;
  char text[32];
  // Minutes within the hour: 3725 leaves 125, so 2, and the text is 1:02:05.
  const auto minutes = (seconds % 3600) / 60;
  if (seconds < 3600) {
    std::snprintf(text, sizeof text, "%02lld:%02lld", static_cast<long long>(minutes),
                  static_cast<long long>(seconds % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                  static_cast<long long>(minutes), static_cast<long long>(seconds % 60));
  }
  return text;
}

}  // namespace pindrel::ui
