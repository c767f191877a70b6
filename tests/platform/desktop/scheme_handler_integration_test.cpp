// The "pindrel:" handler registered with the desktop's own tool (xdg-mime) in a private home.

#include <gtest/gtest.h>

#include "platform/desktop/desktop_entry.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

TEST(SchemeHandlerTest, InstallsTheEntryAndBecomesTheDefaultHandler) {
  testing::TempHome home;
  testing::ScopedEnv dataHome("XDG_DATA_HOME", (home.root() / "data").string());
  testing::ScopedEnv desktop("XDG_CURRENT_DESKTOP", std::nullopt);
  ASSERT_EQ(installSchemeHandler("/opt/Pindrel Recorder/pindrel-recorder"), std::nullopt);
  const auto entry = home.root() / "data" / "applications" / "pindrel-recorder.desktop";
  EXPECT_EQ(testing::readFile(entry), applicationEntry("/opt/Pindrel Recorder/pindrel-recorder"));
  const auto answer = testing::runProcess("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/pindrel"});
  EXPECT_EQ(answer.out, "pindrel-recorder.desktop\n")
      << testing::readFile(home.configHome() / "mimeapps.list") << answer.err;
  // Unchanged: nothing is written or run again.
  const auto before = std::filesystem::last_write_time(entry);
  ASSERT_EQ(installSchemeHandler("/opt/Pindrel Recorder/pindrel-recorder"), std::nullopt);
  EXPECT_EQ(std::filesystem::last_write_time(entry), before);
}

}  // namespace
}  // namespace pindrel::platform
