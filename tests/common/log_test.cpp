/*
 * Checks a log that sends each line, stamped with local time, to a file and to an error
 * descriptor, and that can also collect the lines written between beginCapture() and endCapture().
 * The fixture fixes the time zone, the locale and the clock, so stamps can be compared as literal
 * text. Tests call flush() before they read a file, but use the text from endCapture() straight
 * away. The quoting test covers text from outside, which must not be able to add a line of its
 * own.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <thread>

#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::readFile;
using pindrel::testing::ScopedEnv;
using pindrel::testing::TempHome;
using pindrel::testing::writeFile;

// Time stands still until a test assigns `wall`; left alone, it stays at the clock's epoch.
class FixedClock final : public platform::Clock {
 public:
  platform::SteadyTime steadyNow() const override { return {}; }
  platform::WallTime wallNow() const override { return wall; }
  platform::WallTime wall{};
};

// A local time, in the zone set for the test.
platform::WallTime localTime(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out from the zone whether daylight saving time applies.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

class LogTest : public ::testing::Test {
 protected:
  // Makes the C library read TZ again. The fixture's members are constructed before SetUp runs, so
  // the test's zone is already in place.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }

  TempHome home;
  ScopedEnv zone{"TZ", "Asia/Kolkata"};  // not UTC, so a UTC stamp would show
  ScopedEnv locale{"LC_ALL", "de_DE.UTF-8"};
  FixedClock clock;
  fs::path file = home.stateHome() / "Pindrel Recorder" / "recorder.log";
  fs::path errorFile = home.root() / "stderr.txt";
  // Declared after errorFile, and errorFile after home, because members are initialised in the
  // order of declaration.
  int errorFd = ::open(errorFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

  // A log made by a test is a local of the test body and is gone before this runs, so the
  // descriptor outlives the log that writes to it.
  ~LogTest() override { ::close(errorFd); }

  std::unique_ptr<Log> makeLog() {
    // Only the folder is made here; the file itself is left to the log, which the test of the
    // first line relies on.
    fs::create_directories(file.parent_path());
    return std::make_unique<Log>(file, clock, errorFd);
  }
};

TEST_F(LogTest, LineHoldsLocalTimeTwoBlanksAndTheMessage) {
  ::tzset();
  struct Case {
    int hour;
    const char* expected;
  };
  // The evening case shows a 24-hour clock: hour 19 must not appear as 07.
  for (const Case& c : {Case{7, "2024-03-05 07:08:09  X\n"}, Case{19, "2024-03-05 19:08:09  X\n"}}) {
    EXPECT_EQ(Log::formatLine(localTime(2024, 3, 5, c.hour, 8, 9), "X"), c.expected);
  }
  // A fraction of a second never rounds the stamp up.
  EXPECT_EQ(Log::formatLine(localTime(2024, 3, 5, 7, 8, 9) + std::chrono::milliseconds(999), "X"),
            "2024-03-05 07:08:09  X\n");
}

TEST_F(LogTest, FirstLineCreatesTheFileAndLaterLinesAppendOnBothOutputs) {
  ::tzset();
  clock.wall = localTime(2024, 3, 5, 7, 8, 9);
  auto log = makeLog();
  log->write("first");
  log->flush();
  EXPECT_EQ(readFile(file), "2024-03-05 07:08:09  first\n");
  log->write("second");
  log->flush();
  const std::string both = "2024-03-05 07:08:09  first\n2024-03-05 07:08:09  second\n";
  EXPECT_EQ(readFile(file), both);
  EXPECT_EQ(readFile(errorFile), both);
}

TEST_F(LogTest, ExistingContentIsKeptAndADeletedFileStartsAfresh) {
  writeFile(file, "old line\n");
  auto log = makeLog();
  log->write("new");
  log->flush();
  EXPECT_TRUE(readFile(file).starts_with("old line\n"));
  // On POSIX a descriptor that was already open would go on taking lines for the removed file, so
  // the next line must reach a new file at the same path.
  fs::remove(file);
  log->write("after delete");
  log->flush();
  EXPECT_EQ(readFile(file).find("old line"), std::string::npos);
  EXPECT_NE(readFile(file).find("after delete"), std::string::npos);
}

TEST_F(LogTest, AFileThatCannotBeOpenedLeavesStandardErrorAndTheCallerAlone) {
  fs::create_directories(file);  // a folder where the file should be
  auto log = makeLog();
  log->write("still here");
  log->flush();
  EXPECT_TRUE(fs::is_directory(file));
  EXPECT_NE(readFile(errorFile).find("still here"), std::string::npos);
}

TEST_F(LogTest, EndWithoutBeginGivesNothing) {
  auto log = makeLog();
  // No capture was begun, so this number was never handed out; the answer is an empty string, not
  // an error.
  EXPECT_EQ(log->endCapture(12345), "");
}

TEST_F(LogTest, CaptureHoldsLinesFromSeveralThreadsAndNothingAfterItsEnd) {
  auto log = makeLog();
  auto capture = log->beginCapture();
  std::thread a([&] { log->write("A"); });
  std::thread b([&] { log->write("B"); });
  a.join();
  b.join();
  std::string text = log->endCapture(capture);
  log->write("C");
  log->flush();
  // The clock was not set, so the stamps differ from this sample, but their width is the same: 19
  // characters, two blanks, one letter and a line feed make 23 bytes, 46 for both lines. The order
  // of A and B is left open.
  EXPECT_EQ(text.size(), 2 * std::string("2024-03-05 07:08:09  A\n").size());
  EXPECT_NE(text.find("  A\n"), std::string::npos);
  EXPECT_NE(text.find("  B\n"), std::string::npos);
  EXPECT_EQ(text.find("  C\n"), std::string::npos);
  // The capture holds the lines in the order in which the file got them.
  std::string inFile = readFile(file);
  // The file starts empty in this test, so the captured lines must be its first bytes.
  EXPECT_EQ(inFile.substr(0, text.size()), text);
}

TEST_F(LogTest, OverlappingCapturesEachKeepTheirOwnSpan) {
  auto log = makeLog();
  auto previous = log->beginCapture();
  log->write("old recording");
  // From here until the first endCapture() both captures are open, so "both" must land in each of
  // them.
  auto next = log->beginCapture();  // a recording starts while the previous one finishes
  log->write("both");
  std::string previousText = log->endCapture(previous);
  log->write("new recording");
  std::string nextText = log->endCapture(next);

  // Reduces captured text to its messages, each followed by a bar. The stamp holds only a single
  // blank, so the first double blank of a line marks where the message starts. The search resumes
  // at the line's end, so a double blank inside a message does not start another one.
  auto messages = [](const std::string& text) {
    std::string out;
    size_t pos = 0;
    while ((pos = text.find("  ", pos)) != std::string::npos) {
      size_t end = text.find('\n', pos);
      out += text.substr(pos + 2, end - pos - 2) + "|";
      pos = end;
    }
    return out;
  };
  EXPECT_EQ(messages(previousText), "old recording|both|");
  EXPECT_EQ(messages(nextText), "both|new recording|");
}

TEST_F(LogTest, QuotedOutsideTextCannotForgeALine) {
  struct Case {
    std::string outside;
    std::string expected;
  };
  // Printable text passes unchanged, including letters outside ASCII. Control characters, the
  // Unicode line separators and bytes that are not valid UTF-8 become visible escapes, byte by
  // byte for the invalid ones. A backslash is doubled, so a typed backslash and n stay distinct
  // from a real line feed. The last row gives its length because a plain literal would end at the
  // zero byte.
  const Case cases[] = {
      {"Weekly sync", "Weekly sync"},
      {"Zoom — Café 会议", "Zoom — Café 会议"},
      {"a\nb", "a\\nb"},
      {"a\r\nb", "a\\r\\nb"},
      {"tab\there", "tab\\there"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"bell\a", "bell\\x07"},
      {"del\x7f", "del\\x7f"},
      {"back\\nslash", "back\\\\nslash"},
      {"sep\u2028arator", "sep\\u2028arator"},
      {"c1\u0085next", "c1\\u0085next"},
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"cut\xe4\xb8", "cut\\xe4\\xb8"},
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto& c : cases) EXPECT_EQ(Log::quoted(c.outside), c.expected) << c.outside;

  auto log = makeLog();
  log->write("Link: " + Log::quoted("pindrel://stop\n2024-01-01 00:00:00  RECORDING STARTED"));
  log->flush();
  std::string text = readFile(file);
  // The one line feed is the log's own line ending; the one inside the link was escaped.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

}  // namespace
}  // namespace pindrel::recording
