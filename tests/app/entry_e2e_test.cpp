// The built executable, run as a user would.

#include <gtest/gtest.h>

#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

using testing::runProcess;

TEST(EntryTest, ModesNotInThisBuildEndWithStatusTwoAndSaySo) {
  testing::TempHome home;
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--probe", "--snapshot", "out"}, "--snapshot: not available in this build\n"},
  };
  for (const auto& c : cases) {
    auto result = runProcess(PINDREL_RECORDER_PATH, c.args);
    // The unavailable mode is the second argument, so c.args[1] names it in the failure message; a
    // case with a single argument would read past the end of the vector.
    EXPECT_EQ(result.exitStatus, 2) << c.args[1];
    // The whole error output is compared, so an extra line would fail.
    EXPECT_EQ(result.err, c.line);
  }
}

}  // namespace
}  // namespace pindrel
