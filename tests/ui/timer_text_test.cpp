/*
 * Checks formatTimer on whole seconds: two-digit minutes below an hour, unpadded hours from 3600
 * on, such as 3661 giving 1:01:01, and a negative count shown as zero.
 */
#include "ui/timer_text.h"

#include <gtest/gtest.h>

namespace pindrel::ui {
namespace {

TEST(FormatTimerTest, MinutesAndSecondsThenHours) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {0, "00:00"},       {59, "00:59"},       {65, "01:05"},        {3599, "59:59"},
      {3600, "1:00:00"},  {3661, "1:01:01"},   {36000, "10:00:00"},  {-5, "00:00"},
      {360000, "100:00:00"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(formatTimer(seconds), text) << seconds;
}

}  // namespace
}  // namespace pindrel::ui
