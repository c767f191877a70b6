// The call-detection test mode run as a user would, in real time, under a time limit so that a
// detector that never ends a call cannot hang the run.

#include <gtest/gtest.h>

#include "shell/detect_test_expected.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

TEST(DetectTestModeTest, PrintsEveryLineOfTheThreeScenariosAndEndsWithStatusZero) {
  testing::TempHome home;
  // About 44 s of scenarios; twice that is a detector fault.
  const auto result = testing::runProcess(
      "/usr/bin/timeout", {"--kill-after=5", "90", PINDREL_RECORDER_PATH, "--detecttest"},
      {{"LC_ALL", "de_DE.UTF-8"}});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, testing::kDetectTestOutput);
  EXPECT_NE(result.err.find("CALL STARTED → Zoom is using the microphone for 3 s (sound out: yes)"),
            std::string::npos)
      << result.err;
}

}  // namespace
}  // namespace pindrel
