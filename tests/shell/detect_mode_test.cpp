/*
 * Covers the call-detection test mode from its single output lines up to a complete run. The line
 * formatters and the scenario table are checked by themselves first. The run then plays on a
 * virtual clock that the test moves by hand, so 44 seconds pass without waiting and the output and
 * end time can be compared exactly.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <clocale>

#include "platform/runtime/virtual_time.h"
#include "shell/detect_test_expected.h"
#include "shell/modes/detect_test.h"
#include "support/temp_home.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;

TEST(DetectTestLines, FormattedAsTheModePrintsThem) {
  EXPECT_EQ(callStartedLine(2s), "  2.0 s  call started");
  EXPECT_EQ(callStartedLine(123456ms), "123.5 s  call started");
  // Rounding comes before padding: 9.96 becomes 10.0 and still fills five places.
  EXPECT_EQ(callStartedLine(9960ms), " 10.0 s  call started");
  EXPECT_EQ(countdownLine(6s, 7), "  6.0 s  window: Call ended — stopping in 7 s…");
  EXPECT_EQ(countdownLine(16s, std::nullopt), " 16.0 s  window: (no countdown)");
  EXPECT_EQ(callEndedLine(10s, "the Google Meet tab was closed", 4s),
            " 10.0 s  CALL ENDED: the Google Meet tab was closed (cut 4 s)");
  EXPECT_EQ(callEndedLine(10s, "x", 9600ms), " 10.0 s  CALL ENDED: x (cut 10 s)");
}

TEST(DetectTestLines, TheNumbersIgnoreTheProcessLocale) {
  // A locale with a decimal comma, where one is installed.
  const std::string old = std::setlocale(LC_ALL, nullptr);
  // Stops at the first locale that is installed. With none of them the old locale stays and the
  // test still passes.
  for (const char* name : {"de_DE.UTF-8", "fr_FR.UTF-8", "ru_RU.UTF-8"}) {
    if (std::setlocale(LC_ALL, name)) break;
  }
  EXPECT_EQ(callStartedLine(2500ms), "  2.5 s  call started");
  std::setlocale(LC_ALL, old.c_str());
}

TEST(DetectTestScenarios, TheFixedTableAndItsSteps) {
  const auto scenarios = detectTestScenarios();
  ASSERT_EQ(scenarios.size(), 3u);
  EXPECT_EQ(scenarios[0].app.key, "chrome");
  EXPECT_EQ(scenarios[2].app.key, "zoom");
  const auto& released = scenarios[0];
  EXPECT_TRUE(currentStep(released, 0s).mic);
  EXPECT_TRUE(currentStep(released, 5999ms).mic);
  // A step begins exactly at its time: at 5999 ms the microphone is still in use, at 6 s it is
  // not.
  EXPECT_FALSE(currentStep(released, 6s).mic);
  EXPECT_TRUE(currentStep(released, 6s).tab);
  EXPECT_TRUE(currentStep(released, -1s).mic);  // the first step always qualifies
  EXPECT_FALSE(currentStep(scenarios[1], 7s).tab);
  EXPECT_TRUE(currentStep(scenarios[1], 7s).mic);
}

// The whole run on virtual time: every line, in order, and the end half a second after the last.
TEST(DetectTestRun, PrintsTheThreeScenariosAndEnds) {
  platform::VirtualRuntime time;  // first: destroyed last
  pindrel::testing::TempHome home;
  recording::Log log(home.root() / "log.txt", time.clock(), -1);
  std::string out;
  std::optional<platform::Duration> endedAfter;
  const auto start = time.clock().steadyNow();
  DetectTestRun run(
      time, log, [&](const std::string& line) { out += line + "\n"; },
      [&] { endedAfter = time.clock().steadyNow() - start; });
  run.start();
  time.advance(43s);
  EXPECT_FALSE(endedAfter);
  time.advance(1s);
  EXPECT_EQ(out, pindrel::testing::kDetectTestOutput);
  // The time is taken inside the end callback, so it is 43.5 s although the clock has moved on to
  // 44 s.
  EXPECT_EQ(endedAfter, 43500ms);
  log.flush();
}

}  // namespace
}  // namespace pindrel::shell
