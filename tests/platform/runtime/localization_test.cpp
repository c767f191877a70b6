/*
 * Checks text lookup and placeholder filling. localized swaps in a Linux wording where there is
 * one and otherwise returns the text itself; formatLocalized fills %@ and %ld from the arguments
 * in order, and leaves a placeholder standing when its argument is missing or of the wrong kind.
 */
#include "platform/runtime/localization.h"

#include <gtest/gtest.h>

namespace pindrel::platform {
namespace {

TEST(LocalizationTest, TextsWithoutALinuxWordingStandAsTheyAre) {
  EXPECT_EQ(localized("Record this call"), "Record this call");
  EXPECT_EQ(localized("Show in Finder"), "Show in File Manager");
}

TEST(LocalizationTest, FormatsFillPlaceholdersInOrder) {
  struct Case {
    const char* key;
    std::initializer_list<FormatArg> args;
    const char* expected;
  };
  // %02ld pads with a zero to two digits, so 5 gives "05" while 45 is unchanged.
  const Case cases[] = {
      {"Call in %@", {std::string("Zoom")}, "Call in Zoom"},
      {"%ld min", {std::int64_t{5}}, "5 min"},
      {"%ld h %02ld min", {std::int64_t{1}, std::int64_t{5}}, "1 h 05 min"},
      {"%ld h %02ld min", {std::int64_t{12}, std::int64_t{45}}, "12 h 45 min"},
      {"100%% of %@", {std::string("a%@b")}, "100% of a%@b"},  // values are not re-read
      {"%@ and %@", {std::string("one")}, "one and %@"},       // missing argument stays
      {"%ld", {std::string("text")}, "%ld"},                   // wrong kind stays
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatLocalized(c.key, c.args), c.expected) << c.key;
  }
}

}  // namespace
}  // namespace pindrel::platform
