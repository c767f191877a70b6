/*
 * Checks two ways of showing a span of time: as minutes, with hours once the rounded count reaches
 * sixty, and as whole seconds with the fraction cut off.
 */
#include "common/time_format.h"

#include <gtest/gtest.h>

namespace pindrel::common {
namespace {

TEST(FormatMinutes, RoundsHalfAwayAndShowsHoursFromAnHour) {
  struct Case {
    std::int64_t seconds;
    const char* shown;
  };
  // Rounding comes before the split into hours: 3570 s is 59.5 min, which rounds to 60 and shows
  // as 1 h 00 min. Zero and negative spans show 1 min.
  const Case cases[] = {
      {0, "1 min"},         {-300, "1 min"},       {89, "1 min"},
      {90, "2 min"},        {149, "2 min"},        {150, "3 min"},
      {3569, "59 min"},     {3570, "1 h 00 min"},  {3600, "1 h 00 min"},
      {3930, "1 h 06 min"}, {36000, "10 h 00 min"}, {7199, "2 h 00 min"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatMinutes(c.seconds), c.shown) << c.seconds << " s";
  }
}

TEST(TimeFormatTest, WholeSecondsDropTheFraction) {
  using namespace std::chrono_literals;
  struct Case {
    platform::Duration span;
    const char* shown;
  };
  const Case cases[] = {
      {0s, "0"}, {999ms, "0"}, {12900ms, "12"}, {180s, "180"},
      {platform::kLongestWait, "4611686018"},
  };
  for (const Case& c : cases) EXPECT_EQ(wholeSeconds(c.span), c.shown) << c.shown;
}

}  // namespace
}  // namespace pindrel::common
