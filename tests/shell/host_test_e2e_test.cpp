// The host check, run as a user would, with the built-in addresses out of reach.

#include <gtest/gtest.h>

#include "common/pindrel_host.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

TEST(HostTestModeTest, PrintsExactlyTheTwoLines) {
  testing::TempHome home;
  const auto& all = common::PindrelHost::builtIn();
  const auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--hosttest"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "hosttest: primaryUp=false current=" + all[2] +
                            "\nhosttest: old meeting server → " + all[2] + "; feed " + all[2] +
                            "/downloads/linux/appcast.xml\n");
}

}  // namespace
}  // namespace pindrel
