#pragma once
// Which of two version strings is newer, compared as people read them: "1.10" is newer than "1.9".
//
// A version is cut into parts: runs of digits (numbers, compared by value, so "007" equals "7")
// and runs of letters (compared as text); ".", "-", "+", "_" and spaces only separate. Parts are
// compared in order. A number is newer than text in the same place ("1.0.1" > "1.0b1"). When one
// version runs out: a further number other than zero makes the longer one newer ("1.0.1" > "1.0",
// "1.0.0" equals "1.0"), and further text makes it older ("1.0b1" < "1.0").
//
// Pure; any thread.

#include <string_view>

namespace pindrel::platform::updates {

// Negative when `a` is older than `b`, 0 when they are the same version, positive when newer.
int compareVersions(std::string_view a, std::string_view b);

inline bool isNewerVersion(std::string_view candidate, std::string_view current) {
  return compareVersions(candidate, current) > 0;
}

}  // namespace pindrel::platform::updates
