// The built program as the tray application, the icon test and the reveal test, under Xvfb with a
// private session bus and the desktop's doubles started first.

#include <gtest/gtest.h>

#include <QUrl>

#include "platform/runtime/child_process.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

using namespace std::chrono_literals;

class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() : session(home) {}
  std::string logText() const { return testing::readFile(home.stateHome() / "Pindrel Recorder" / "recorder.log"); }
  bool waitForLog(const std::string& text) {
    return testing::spinUntil([&] { return logText().find(text) != std::string::npos; }, 30s);
  }
  testing::TempHome home;
  testing::DesktopSession session;
};

TEST_F(ApplicationTest, StartsInTheTrayHandsOverASecondStartAndQuitsOnSigterm) {
  auto app = platform::ChildProcess::start(PINDREL_RECORDER_PATH, {}, platform::ChildProcess::Output::discarded);
  ASSERT_TRUE(app.has_value());
  ASSERT_TRUE(testing::spinUntil([&] { return !session.trayItems().isEmpty(); }, 30s)) << logText();
  ASSERT_TRUE(waitForLog("Notifications: allowed"));
  EXPECT_NE(logText().find("Pindrel Recorder dev started"), std::string::npos);
  // The scheme handler and the login item are in place.
  EXPECT_NE(testing::readFile(home.configHome() / "mimeapps.list").find("x-scheme-handler/pindrel=pindrel-recorder.desktop"),
            std::string::npos);
  EXPECT_NE(testing::readFile(home.configHome() / "autostart" / "pindrel-recorder.desktop").find("PINDREL_LAUNCHED_AT_LOGIN=1"),
            std::string::npos);

  const auto second = testing::runProcess(PINDREL_RECORDER_PATH, {"pindrel://stop"});
  EXPECT_EQ(second.exitStatus, 0);
  EXPECT_TRUE(waitForLog("Link from the site: stop"));
  EXPECT_EQ(session.trayItems().size(), 1) << "the second start made no item of its own";

  ::kill(app->pid(), SIGTERM);
  ASSERT_TRUE(app->waitFor(30s));
  ASSERT_TRUE(app->waitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*app->waitStatus()) && WEXITSTATUS(*app->waitStatus()) == 0);
  EXPECT_NE(logText().find("Pindrel Recorder quit"), std::string::npos);
  // After the quit the way is free: a new start runs instead of handing over.
  auto next = platform::ChildProcess::start(PINDREL_RECORDER_PATH, {}, platform::ChildProcess::Output::discarded);
  ASSERT_TRUE(next.has_value());
  EXPECT_TRUE(testing::spinUntil([&] { return session.trayItems().size() == 1 && !next->waitFor(0ms); }, 30s));
  next->terminate(10s);
}

TEST_F(ApplicationTest, IconTestReportsTheScreenAndTheItem) {
  const auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--icontest"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "icontest: screen (0, 0, 1920, 1080), notch left none, right none\n"
            "icontest: icon window none, hidden=false\n");
}

TEST_F(ApplicationTest, RevealTestAsksTheFileManagerAndSaysWhoIsInFront) {
  const auto file = home.home() / "Pindrel Recordings" / "a b.mp4";
  const auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--revealtest", file.string()});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // No window manager runs here, so nothing names the front window.
  EXPECT_EQ(result.out, "revealtest: before \u2014 front app ?\nrevealtest: after \u2014 front app ?\n");
  const auto calls = session.fileManagerCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "ShowItems");
  EXPECT_EQ(calls[0]["uris"][0],
            QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded).toStdString());
}

class NoTrayApplicationTest : public ::testing::Test {
 protected:
  NoTrayApplicationTest() : session(home, {.watcher = false}) {}
  testing::TempHome home;
  testing::DesktopSession session;
};

TEST_F(NoTrayApplicationTest, IconTestWithoutATrayHostSaysHidden) {
  const auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--icontest"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("icontest: icon window none, hidden=true\n"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace pindrel
