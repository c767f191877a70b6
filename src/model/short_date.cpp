/*
 * Asks ICU for the English arrangement of a set of date fields, formats the instant with it in
 * ICU's default time zone and returns UTF-8; a failing ICU step gives an empty string.
 */
#include "model/short_date.h"

#include <unicode/dtptngen.h>
#include <unicode/smpdtfmt.h>

#include <chrono>
#include <memory>

namespace pindrel::model {

namespace {

// The application has only its English texts, so the first preferred localization is "en".
constexpr const char* kLocale = "en";
// A skeleton of wanted fields, not a pattern: getBestPattern decides their order and punctuation.
constexpr const char* kTemplate = "dMMMHHmm";

}  // namespace

std::string shortDate(platform::WallTime at) {
  UErrorCode status = U_ZERO_ERROR;
  icu::Locale locale(kLocale);
  std::unique_ptr<icu::DateTimePatternGenerator> generator(
      icu::DateTimePatternGenerator::createInstance(locale, status));
  if (U_FAILURE(status)) return {};
  icu::UnicodeString pattern = generator->getBestPattern(icu::UnicodeString(kTemplate), status);
  if (U_FAILURE(status)) return {};
  icu::SimpleDateFormat format(pattern, locale, status);
  if (U_FAILURE(status)) return {};
  // UDate is a double counting milliseconds, so finer ticks are dropped.
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  icu::UnicodeString text;
  format.format(static_cast<UDate>(millis), text);
  std::string out;
  text.toUTF8String(out);
  return out;
}

}  // namespace pindrel::model
