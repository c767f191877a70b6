#pragma once
// The name under which a recording is filed: its working folder in ".tracks" and its local copy.
//
// A file name on Linux holds at most 255 bytes. The base name is kept to kMaxBaseNameBytes so
// that a " (n)" suffix, the extension, the export's temporary suffix and a rebuilt copy's second
// " (n)" all still fit. Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"

namespace pindrel::recording {

inline constexpr std::size_t kMaxFileNameBytes = 255;
inline constexpr std::size_t kMaxBaseNameBytes = 200;
// User-perceived characters of the title that a name keeps at most.
inline constexpr std::size_t kMaxTitleGraphemes = 80;

// "yyyy-MM-dd HH-mm" of `date` in the current time zone, Gregorian calendar, 24-hour clock.
std::string nameDate(platform::WallTime date);

// The title as a file name may carry it: "/", ":" and "\" become "-", white space and line breaks
// are trimmed at both ends, any control character left becomes "-", and the text is cut on a
// grapheme boundary to at most `maxGraphemes` user-perceived characters and `maxBytes` bytes of
// UTF-8. Invalid UTF-8 becomes U+FFFD.
std::string fileTitle(std::string_view title, std::size_t maxGraphemes, std::size_t maxBytes);

// The date alone for an empty title, else the date, one blank and the title; never longer than
// kMaxBaseNameBytes.
std::string baseName(std::string_view title, platform::WallTime date);

// `base` with the n-th free-name suffix and the extension: n 1 gives "base.ext", n 2 gives
// "base (2).ext". An empty `ext` gives no dot (a folder).
std::string numberedName(std::string_view base, int n, std::string_view ext);

}  // namespace pindrel::recording
