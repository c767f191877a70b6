#include "recording/file_name.h"

#include <gtest/gtest.h>

#include <ctime>

#include "recording/recording_files.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

using pindrel::testing::ScopedEnv;

platform::WallTime localTime(int year, int month, int day, int hour, int minute) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

std::string repeat(std::string_view unit, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += unit;
  return out;
}

class FileNameTest : public ::testing::Test {
 protected:
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
  ScopedEnv zone{"TZ", "Europe/Berlin"};
  platform::WallTime date = localTime(2024, 3, 5, 14, 7);
};

TEST_F(FileNameTest, BaseNameIsTheLocalDateAndTheCleanedTitle) {
  ::tzset();
  struct Case {
    std::string title;
    std::string expected;
  };
  const Case cases[] = {
      {"Sync: a/b\\c", "2024-03-05 14-07 Sync- a-b-c"},
      {"", "2024-03-05 14-07"},
      {"   \t\n ", "2024-03-05 14-07"},
      {"  Weekly  ", "2024-03-05 14-07 Weekly"},
      // Inner control characters cannot stand in a file name shown by a file manager.
      {"a\nb\x01" "c\x7f", "2024-03-05 14-07 a-b-c-"},
      // Non-breaking and ideographic blanks are white space too.
      {"\u00a0\u3000Plan\u3000", "2024-03-05 14-07 Plan"},
      {repeat("x", 100), "2024-03-05 14-07 " + repeat("x", 80)},
      // The cut comes after the trim, so a kept part may end in a blank.
      {repeat("y", 79) + " z", "2024-03-05 14-07 " + repeat("y", 79) + " "},
  };
  for (const Case& c : cases) EXPECT_EQ(baseName(c.title, date), c.expected) << c.title;
}

TEST_F(FileNameTest, TitleIsCutOnGraphemesWithinTheByteLimit) {
  ::tzset();
  struct Case {
    std::string title;
    std::string unit;  // one user-perceived character
    std::size_t keptUnits;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // 18 bytes, one grapheme
  const Case cases[] = {
      // 80 CJK characters are 240 bytes: the name has to stop earlier.
      {repeat("会", 80), "会", (kMaxBaseNameBytes - 17) / 3},
      // An accented letter made of two code points is never split.
      {repeat("e\u0301", 90), "e\u0301", (kMaxBaseNameBytes - 17) / 3},
      {repeat(family, 20), family, (kMaxBaseNameBytes - 17) / family.size()},
  };
  for (const Case& c : cases) {
    std::string name = baseName(c.title, date);
    EXPECT_LE(name.size(), kMaxBaseNameBytes);
    EXPECT_EQ(name, "2024-03-05 14-07 " + repeat(c.unit, static_cast<int>(c.keptUnits)));
  }
}

TEST_F(FileNameTest, AccentedLetterOfTwoCodePointsCountsAsOneCharacter) {
  ::tzset();
  std::string title = repeat("a\u0308", 50) + repeat("x", 40);
  EXPECT_EQ(baseName(title, date), "2024-03-05 14-07 " + repeat("a\u0308", 50) + repeat("x", 30));
}

TEST_F(FileNameTest, NumberedNamesAndEveryDerivedNameFitALinuxFileName) {
  EXPECT_EQ(numberedName("X", 1, "mp4"), "X.mp4");
  EXPECT_EQ(numberedName("X", 2, "mp4"), "X (2).mp4");
  EXPECT_EQ(numberedName("X", 3, ""), "X (3)");
  std::string longest = baseName(repeat("会", 200), date);
  // A rebuilt copy of a numbered folder, under a numbered name, while its export runs.
  std::string derived = numberedName(numberedName(longest, 99999, ""), 99999, "mp4") +
                        files::kExportTempMark + "4294967295";
  EXPECT_LE(derived.size(), kMaxFileNameBytes);
}

TEST_F(FileNameTest, InvalidUtf8IsReplacedNotPassedOn) {
  ::tzset();
  EXPECT_EQ(baseName("a\xff" "b", date), "2024-03-05 14-07 a\uFFFD" "b");
}

}  // namespace
}  // namespace pindrel::recording
