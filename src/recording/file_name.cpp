/*
 * Builds a recording's file name from its local date and title. baseName puts the date first and
 * leaves fileTitle the remaining bytes; fileTitle cleans the title and cuts it between graphemes;
 * numberedName adds a counter and an extension. Nothing here looks at the file system, so finding
 * a free number is up to the caller.
 */
#include "recording/file_name.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <ctime>
#include <memory>
#include <vector>

namespace pindrel::recording {
namespace {

bool isSeparatorLike(UChar32 c) { return c == '/' || c == ':' || c == '\\'; }

}  // namespace

std::string nameDate(platform::WallTime date) {
  std::time_t t = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(date));
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H-%M", &local);
  return text;
}

std::string fileTitle(std::string_view title, std::size_t maxGraphemes, std::size_t maxBytes) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(
      icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
  icu::UnicodeString replaced;
  // Steps by code point, since a character may take two UTF-16 units that must stay together.
  for (int32_t i = 0; i < text.length();) {
    UChar32 c = text.char32At(i);
    replaced.append(isSeparatorLike(c) ? UChar32('-') : c);
    i += U16_LENGTH(c);
  }
  int32_t begin = 0;
  int32_t end = replaced.length();
  while (begin < end && u_isUWhiteSpace(replaced.char32At(begin))) {
    begin += U16_LENGTH(replaced.char32At(begin));
  }
  // On the second half of a surrogate pair char32At gives the whole character, and moveIndex32
  // then steps back over both halves.
  while (end > begin && u_isUWhiteSpace(replaced.char32At(end - 1))) {
    end = replaced.moveIndex32(end, -1);
  }
  icu::UnicodeString trimmed;
  for (int32_t i = begin; i < end;) {
    UChar32 c = replaced.char32At(i);
    // Comes after the trimming: a newline at the end is already gone as white space, while one
    // inside the title becomes a hyphen.
    trimmed.append(u_charType(c) == U_CONTROL_CHAR ? UChar32('-') : c);
    i += U16_LENGTH(c);
  }

  // Grapheme boundaries; without break data, code point boundaries, so a cut is never inside one.
  std::vector<int32_t> bounds;
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> graphemes(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_SUCCESS(status) && graphemes) {
    graphemes->setText(trimmed);
    for (int32_t b = graphemes->first(); b != icu::BreakIterator::DONE; b = graphemes->next()) {
      bounds.push_back(b);
    }
  } else {
    for (int32_t i = 0; i <= trimmed.length(); i = trimmed.moveIndex32(i, 1)) {
      bounds.push_back(i);
      // At the end of the text moveIndex32 stays put, so without this break the loop would not
      // finish.
      if (i == trimmed.length()) break;
    }
  }
  std::string kept;
  for (std::size_t k = 1; k < bounds.size() && k <= maxGraphemes; ++k) {
    std::string piece;
    trimmed.tempSubStringBetween(bounds[k - 1], bounds[k]).toUTF8String(piece);
    // Stops at the first grapheme that does not fit: with a limit of 5 bytes, abcdé (6 bytes)
    // gives abcd.
    if (kept.size() + piece.size() > maxBytes) break;
    kept += piece;
  }
  return kept;
}

std::string baseName(std::string_view title, platform::WallTime date) {
  std::string date_text = nameDate(date);
  // The 1 is the joining space. A suffix from numberedName comes on top of this limit.
  std::string kept = fileTitle(title, kMaxTitleGraphemes, kMaxBaseNameBytes - date_text.size() - 1);
  if (kept.empty()) return date_text;
  return date_text + " " + kept;
}

std::string numberedName(std::string_view base, int n, std::string_view ext) {
  std::string name(base);
  // The first name carries no number; n = 2 appends (2) before the extension.
  if (n > 1) name += " (" + std::to_string(n) + ")";
  if (!ext.empty()) {
    name += ".";
    name += ext;
  }
  return name;
}

}  // namespace pindrel::recording
