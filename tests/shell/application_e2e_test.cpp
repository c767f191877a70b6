// The built program as the tray application, the icon test and the reveal test, under Xvfb with a
// private session bus and the desktop's doubles started first.

#include <gtest/gtest.h>

#include <QLocalSocket>
#include <QUrl>
#include <filesystem>

#include "platform/runtime/child_process.h"
#include "support/pulse_server.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

using namespace std::chrono_literals;

// The session is built from the home, so the home is declared first and is destroyed last. Tests
// follow the started program from outside, through the log file it writes under this home and
// through what the session's doubles have seen.
class ApplicationTest : public ::testing::Test {
 protected:
  ApplicationTest() : session(home) {}
  std::string logText() const { return testing::readFile(home.stateHome() / "Pindrel Recorder" / "recorder.log"); }
  // Searches the whole log from its beginning on each try, so a text that was written earlier
  // satisfies it at once. Gives false after 30 s.
  bool waitForLog(const std::string& text) {
    return testing::spinUntil([&] { return logText().find(text) != std::string::npos; }, 30s);
  }
  testing::TempHome home;
  testing::DesktopSession session;
};

TEST_F(ApplicationTest, StartsInTheTrayHandsOverASecondStartAndQuitsOnSigterm) {
  auto app = platform::ChildProcess::start(PINDREL_RECORDER_PATH, {}, platform::ChildProcess::Output::discarded);
  ASSERT_TRUE(app.has_value());
  // The tray item is the sign that the first instance is up. The second start below needs a
  // running instance to hand its link to.
  ASSERT_TRUE(testing::spinUntil([&] { return !session.trayItems().isEmpty(); }, 30s)) << logText();
  ASSERT_TRUE(waitForLog("Notifications: allowed"));
  EXPECT_NE(logText().find("Pindrel Recorder dev started"), std::string::npos);
  // The scheme handler and the login item are in place.
  EXPECT_NE(testing::readFile(home.configHome() / "mimeapps.list").find("x-scheme-handler/pindrel=pindrel-recorder.desktop"),
            std::string::npos);
  EXPECT_NE(testing::readFile(home.configHome() / "autostart" / "pindrel-recorder.desktop").find("PINDREL_LAUNCHED_AT_LOGIN=1"),
            std::string::npos);

  // Counts each "Keychain:" in the log, going on one character past the last hit. The count is
  // taken before and after the second start, and an equal number means that start set up no
  // services.
  const auto keychainLines = [&] {
    const std::string text = logText();
    std::size_t count = 0;
    for (auto at = text.find("Keychain:"); at != std::string::npos; at = text.find("Keychain:", at + 1)) ++count;
    return count;
  };
  const std::size_t keychainBefore = keychainLines();
  const auto second = testing::runProcess(PINDREL_RECORDER_PATH, {"pindrel://stop"});
  EXPECT_EQ(second.exitStatus, 0);
  // The first instance writes this line, and it may do so after the second process has already
  // exited, so it is waited for.
  EXPECT_TRUE(waitForLog("Link from the site: stop"));
  EXPECT_EQ(keychainLines(), keychainBefore) << "the second start set up services of its own\n" << logText();
  EXPECT_EQ(session.trayItems().size(), 1) << "the second start made no item of its own";

  ::kill(app->pid(), SIGTERM);
  ASSERT_TRUE(app->waitFor(30s));
  ASSERT_TRUE(app->waitStatus().has_value());
  // Being killed by the signal would not count: the program has to take SIGTERM itself and exit
  // normally with status 0.
  EXPECT_TRUE(WIFEXITED(*app->waitStatus()) && WEXITSTATUS(*app->waitStatus()) == 0);
  EXPECT_NE(logText().find("Pindrel Recorder quit"), std::string::npos);
  // After the quit the way is free: a new start runs instead of handing over.
  auto next = platform::ChildProcess::start(PINDREL_RECORDER_PATH, {}, platform::ChildProcess::Output::discarded);
  ASSERT_TRUE(next.has_value());
  // waitFor(0ms) only asks whether the process has ended. A start that handed over would exit by
  // itself, so an item together with a live process shows a real start.
  EXPECT_TRUE(testing::spinUntil([&] { return session.trayItems().size() == 1 && !next->waitFor(0ms); }, 30s));
  next->terminate(10s);
}

// The recordings folder's finished files (sound only is saved as .m4a).
std::vector<std::filesystem::path> savedRecordings(const testing::TempHome& home) {
  std::vector<std::filesystem::path> files;
  std::error_code error;
  // With the error code a folder that does not exist yields an empty list instead of an exception,
  // which tests that expect no recording rely on.
  for (const auto& entry : std::filesystem::directory_iterator(home.home() / "Pindrel Recordings", error)) {
    if (entry.path().extension() == ".m4a" || entry.path().extension() == ".mp4") files.push_back(entry.path());
  }
  return files;
}

// Adds a sound server whose default source is a 440 Hz tone. The defaults file is written in the
// constructor, before a test starts the program, so that the program finds it when it starts.
class RecordingApplicationTest : public ApplicationTest {
 protected:
  RecordingApplicationTest() {
    audio.addSineSource("test_mic", 440);
    audio.setDefaultSource("test_mic");
    // Sound only: no screen capture is asked of Xvfb.
    testing::writeFile(home.configHome() / "Pindrel Recorder" / "defaults.json", "{\"recordVideo\": false}\n");
  }
  // Gives back a process only once its tray item shows. A failed start and an item missing after
  // 30 s both come back as nullopt, so callers check one thing.
  std::optional<platform::ChildProcess> startApplication() {
    auto app = platform::ChildProcess::start(PINDREL_RECORDER_PATH, {}, platform::ChildProcess::Output::discarded);
    if (app && !testing::spinUntil([&] { return !session.trayItems().isEmpty(); }, 30s)) return std::nullopt;
    return app;
  }
  testing::PulseServer audio;
};

TEST_F(RecordingApplicationTest, ARecordLinkFromASecondStartRecordsAndQuitWaitsForItsFinishing) {
  auto app = startApplication();
  ASSERT_TRUE(app.has_value()) << logText();

  const auto second = testing::runProcess(PINDREL_RECORDER_PATH, {"pindrel://record?title=Weekly%20sync"});
  EXPECT_EQ(second.exitStatus, 0);
  ASSERT_TRUE(waitForLog("Link from the site: record")) << logText();
  // SIGTERM must not be sent before this line is in the log, or there would be no running
  // recording for the quit to wait for.
  ASSERT_TRUE(waitForLog("RECORDING STARTED")) << logText();
  testing::spinFor(3000ms);  // some seconds of sound, so the file has pieces to finish

  ::kill(app->pid(), SIGTERM);
  ASSERT_TRUE(app->waitFor(30s)) << logText();
  ASSERT_TRUE(app->waitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*app->waitStatus()) && WEXITSTATUS(*app->waitStatus()) == 0);
  const std::string log = logText();
  const auto saved = log.find("Saved on this");
  const auto quit = log.find("Pindrel Recorder quit");
  ASSERT_NE(quit, std::string::npos) << log;
  EXPECT_NE(log.find("app quit"), std::string::npos) << log;
  // If the saved line is missing, find gives npos, which is larger than any position, so this
  // fails for a recording that was never saved as well as for one saved too late.
  EXPECT_LT(saved, quit) << "the quit ended before the recording was saved\n" << log;
  const auto files = savedRecordings(home);
  ASSERT_EQ(files.size(), 1u) << log;
  // The link carries the title as "Weekly%20sync"; the file name must hold it decoded, with a
  // plain space.
  EXPECT_NE(files[0].filename().string().find("Weekly sync"), std::string::npos) << files[0];
  EXPECT_GT(std::filesystem::file_size(files[0]), 5000u);
}

TEST_F(RecordingApplicationTest, ALinkThatArrivesAfterQuittingBeganStartsNothing) {
  auto app = startApplication();
  ASSERT_TRUE(app.has_value()) << logText();
  // A second start that has sent its link but not yet finished its request when the quit begins:
  // the quitting instance gives up its socket and must not act on the link.
  QLocalSocket late;
  // Speaks to the instance socket directly instead of running the program, because a real second
  // start would finish its request before the test could send the signal.
  late.connectToServer(QString::fromStdString((home.runtimeDir() / "Pindrel Recorder" / "instance").string()));
  ASSERT_TRUE(late.waitForConnected(5000));
  late.write("link pindrel://record?title=Too%20late\n");
  // Makes sure the link has left this process before the signal is sent; otherwise the test could
  // pass merely because nothing had arrived.
  ASSERT_TRUE(late.waitForBytesWritten(5000));

  ::kill(app->pid(), SIGTERM);
  ASSERT_TRUE(waitForLog("Pindrel Recorder quit") || app->waitFor(0ms)) << logText();
  // Closing the connection ends the request, and this happens only after the quit has been seen.
  late.disconnectFromServer();
  ASSERT_TRUE(app->waitFor(30s)) << logText();
  ASSERT_TRUE(app->waitStatus().has_value());
  EXPECT_TRUE(WIFEXITED(*app->waitStatus()) && WEXITSTATUS(*app->waitStatus()) == 0) << logText();
  const std::string log = logText();
  // Read after the process has ended, so no later line can appear and a missing text is final.
  EXPECT_EQ(log.find("Link from the site"), std::string::npos) << log;
  EXPECT_EQ(log.find("RECORDING STARTED"), std::string::npos) << log;
  EXPECT_TRUE(savedRecordings(home).empty());
}

TEST_F(ApplicationTest, IconTestReportsTheScreenAndTheItem) {
  // The mode ends by itself, and its output is compared whole. The session has its tray host here,
  // which gives hidden=false; the test without one below expects true.
  const auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--icontest"});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out,
            "icontest: screen (0, 0, 1920, 1080), notch left none, right none\n"
            "icontest: icon window none, hidden=false\n");
}

// The file name has a space on purpose: the file manager must be given a fully encoded URI, with
// "a%20b.mp4" at its end. The file itself is never created.
TEST_F(ApplicationTest, RevealTestAsksTheFileManagerAndSaysWhoIsInFront) {
  const auto file = home.home() / "Pindrel Recordings" / "a b.mp4";
  const auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--revealtest", file.string()});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // No window manager runs here, so nothing names the front window.
  EXPECT_EQ(result.out, "revealtest: before \u2014 front app ?\nrevealtest: after \u2014 front app ?\n");
  const auto calls = session.fileManagerCalls();
  // Exactly one call is required before the first is indexed.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "ShowItems");
  EXPECT_EQ(calls[0]["uris"][0],
            QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded).toStdString());
}

// The same session without the tray watcher, so there is no host to show an item.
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
