// The move as a user meets it: the application folder started from ~/Downloads with
// PINDREL_AUTO_MOVE moves itself into ~/Applications, quits, and the installed copy takes over.

#include <signal.h>

#include <gtest/gtest.h>

#include "platform/desktop/processes.h"
#include "platform/runtime/child_process.h"
#include "platform/updates/app_folder.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MoveTest, AFolderStartedFromDownloadsMovesItselfAndTheInstalledCopyTakesOver) {
  // The session is built over this home, so the home has to be made first and is destroyed last.
  testing::TempHome home;
  testing::DesktopSession session(home);
  const fs::path key = home.root() / "key.pem";
  const std::string script = std::string(PINDREL_SOURCE_DIR) + "/scripts/release.sh";
  // The first run only makes the key; the second run needs it to build the 1.0.0 folder in
  // Downloads.
  ASSERT_EQ(testing::runProcess(script, {"--new-key", key.string()}).exitStatus, 0);
  const fs::path downloads = home.home() / "Downloads";
  const auto made = testing::runProcess(script, {"--version", "1.0.0", "--key", key.string(), "--out",
                                                 downloads.string(), "--executable", PINDREL_RECORDER_PATH});
  ASSERT_EQ(made.exitStatus, 0) << made.err;
  const fs::path source = downloads / "Pindrel Recorder";
  const fs::path installed = home.home() / "Applications" / "Pindrel Recorder";
  // The file is read afresh at each call, because both copies write to it while the test goes on.
  const auto logText = [&] { return testing::readFile(home.stateHome() / "Pindrel Recorder" / "recorder.log"); };

  testing::ScopedEnv autoMove("PINDREL_AUTO_MOVE", "1");
  // No value from the outer environment may choose another target: the paths expected below lie in
  // the temporary home.
  testing::ScopedEnv noAppsDir("PINDREL_APPS_DIR", std::nullopt);
  auto app = platform::ChildProcess::start((source / "pindrel-recorder").string(), {},
                                           platform::ChildProcess::Output::discarded);
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(app->waitFor(60s)) << logText();
  // The exit status means something only after a normal exit, so WIFEXITED is checked first; an
  // end by signal fails here.
  EXPECT_TRUE(WIFEXITED(*app->waitStatus()) && WEXITSTATUS(*app->waitStatus()) == 0);

  const std::string log = logText();
  EXPECT_NE(log.find("Running from " + source.string() + " — asking in the window to move to Applications"),
            std::string::npos) << log;
  EXPECT_NE(log.find("Moved to " + installed.string() + "\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(source));
  ASSERT_TRUE(platform::updates::readAppInfo(installed).has_value());

  // The installed copy starts, becomes the running instance and is not offered the move again.
  ASSERT_TRUE(testing::spinUntil([&] { return !platform::processesRunningFrom(installed).empty(); }, 30s));
  ASSERT_TRUE(testing::spinUntil([&] { return !session.trayItems().isEmpty(); }, 30s)) << logText();
  // Each start leaves one " started" in the log. Two are expected, one from Downloads and one from
  // Applications; a third would mean that the installed copy had been started again.
  std::size_t starts = 0;
  for (std::size_t at = logText().find(" started"); at != std::string::npos; at = logText().find(" started", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 2u) << logText();
  // The installed copy is not this test's child, so it is found by its path and ended with a
  // signal.
  for (const pid_t pid : platform::processesRunningFrom(installed)) ::kill(pid, SIGTERM);
  // Waiting here keeps the temporary home from being removed under a program that is still
  // running.
  EXPECT_TRUE(testing::spinUntil([&] { return platform::processesRunningFrom(installed).empty(); }, 30s));
}

}  // namespace
}  // namespace pindrel
