// The call-detection test mode run as a user would, in real time, under a time limit so that a
// detector that never ends a call cannot hang the run.

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shell/detect_test_expected.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A line's "%5.1f s  " stamp, when it has one.
std::optional<double> stampOf(const std::string& line) {
  if (line.size() < 9 || line.compare(5, 4, " s  ") != 0) return std::nullopt;
  try {
    return std::stod(line.substr(0, 5));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The mode prints real elapsed time, and on a busy machine the detector's one-second tick can run
// a little late: a stamp may lie up to `late` seconds after the expected one, never before it.
// Everything else on every line is as expected.
void expectSameLinesStampedNoEarlierThan(const std::string& expected, const std::string& actual,
                                         double late) {
  const auto want = linesOf(expected);
  const auto got = linesOf(actual);
  ASSERT_EQ(got.size(), want.size()) << actual;
  for (std::size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("line " + std::to_string(i + 1) + ": " + got[i]);
    const auto wantStamp = stampOf(want[i]);
    if (!wantStamp) {
      EXPECT_EQ(got[i], want[i]);
      continue;
    }
    const auto gotStamp = stampOf(got[i]);
    ASSERT_TRUE(gotStamp);
    EXPECT_GE(*gotStamp, *wantStamp - 0.05);
    EXPECT_LE(*gotStamp, *wantStamp + late);
    EXPECT_EQ(got[i].substr(5), want[i].substr(5));
  }
}

TEST(DetectTestModeTest, PrintsEveryLineOfTheThreeScenariosAndEndsWithStatusZero) {
  testing::TempHome home;
  // About 44 s of scenarios; twice that is a detector fault.
  const auto result = testing::runProcess(
      "/usr/bin/timeout", {"--kill-after=5", "90", PINDREL_RECORDER_PATH, "--detecttest"},
      {{"LC_ALL", "de_DE.UTF-8"}});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  expectSameLinesStampedNoEarlierThan(testing::kDetectTestOutput, result.out, 0.5);
  EXPECT_NE(result.err.find("CALL STARTED → Zoom is using the microphone for 3 s (sound out: yes)"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace pindrel
