// The README's release command, and its archive verified and installed by the updater of an older
// build of the same application folder: the older program itself, run as a user runs it, or its
// updater alone for a refused archive.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/desktop/processes.h"
#include "platform/runtime/virtual_time.h"
#include "platform/updates/updater.h"
#include "platform/updates/recording_driver.h"
#include "support/archive_maker.h"
#include "support/feed_double.h"
#include "support/pulse_server.h"
#include "support/qt/desktop_session.h"
#include "support/run_process.h"
#include "support/temp_home.h"
#include "running_app.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;
namespace updates = platform::updates;

using namespace std::chrono_literals;

const std::string kReleaseScript = std::string(PINDREL_SOURCE_DIR) + "/scripts/release.sh";

std::string lastLineValue(const std::string& out, const std::string& prefix) {
  const auto at = out.rfind(prefix);
  if (at == std::string::npos) return "";
  const auto end = out.find('\n', at);
  return out.substr(at + prefix.size(), end - at - prefix.size());
}

std::string machine() {
  const auto result = testing::runProcess("/usr/bin/uname", {"-m"});
  std::string text = result.out;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string archiveName(const std::string& version) {
  return "pindrel-recorder-" + version + "-linux-" + machine() + ".tar.gz";
}

class FixedFeed final : public updates::UpdaterDelegate {
 public:
  explicit FixedFeed(std::string address) : address_(std::move(address)) {}
  std::string feedURLString() override { return address_; }

 private:
  std::string address_;
};

class ReleaseTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime runtime;
  testing::TempHome home;
  testing::FeedDouble server;
  std::unique_ptr<platform::HttpSession> http = platform::makeSession();
  const fs::path key = home.root() / "signing-key.pem";
  std::string publicKey;

  void SetUp() override {
    const auto made = testing::runProcess(kReleaseScript, {"--new-key", key.string()});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    publicKey = lastLineValue(made.out, "public key: ");
    ASSERT_EQ(publicKey.size(), 44u) << made.out;
  }
  void TearDown() override { http.reset(); }

  // Runs the release command for `version` into `out`.
  void release(const std::string& version, const fs::path& out) {
    const auto result = testing::runProcess(
        kReleaseScript, {"--version", version, "--key", key.string(), "--out", out.string(),
                         "--base-url", server.baseAddress() + "/archives", "--executable",
                         PINDREL_RECORDER_PATH});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(lastLineValue(result.out, "public key: "), publicKey);
  }

  // Installs the older build's folder into ~/Applications and returns it.
  fs::path installOlderBuild() {
    const fs::path old = home.root() / "old";
    release("1.0.0", old);
    const fs::path installed = home.home() / "Applications" / "Pindrel Recorder";
    fs::create_directories(installed.parent_path());
    fs::rename(old / "Pindrel Recorder", installed);
    return installed;
  }

  // The older build's updater, as the application starts it, asked by the user to check.
  updates::RecordingDriver runUpdater(const fs::path& installed, std::vector<fs::path>& relaunched) {
    updates::RecordingDriver driver;
    FixedFeed feed(server.feedAddress());
    auto folder = updates::appFolderOf(installed / updates::kExecutableName);
    EXPECT_TRUE(folder.has_value());
    if (!folder) return driver;
    platform::Defaults defaults(home.configHome() / "defaults.json");
    defaults.set(updates::kAutomaticChecksKey, false);
    updates::UpdaterSettings settings{*folder, publicKey, home.root() / "cache"};
    updates::Updater updater(runtime, *http, defaults, settings, driver, feed,
                             [&](const fs::path& exe) { relaunched.push_back(exe); });
    EXPECT_EQ(updater.start(), std::nullopt);
    updater.checkForUpdates();
    for (int i = 0; i < 6000 && !driver.saw("dismiss"); ++i) {
      runtime.runUntilIdle();
      if (!driver.saw("dismiss")) ::usleep(5000);
    }
    return driver;
  }
};

TEST_F(ReleaseTest, ATamperedReleaseArchiveIsRefusedAndTheOlderBuildStays) {
  const fs::path dist = home.root() / "dist";
  release("2.0.0", dist);
  const std::string name = archiveName("2.0.0");
  std::string bytes = testing::readWholeFile(dist / name);
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x01);
  const fs::path installed = installOlderBuild();
  server.setArchive(name, bytes);
  server.setFeed(testing::readWholeFile(dist / "appcast.xml"));

  std::vector<fs::path> relaunched;
  const auto driver = runUpdater(installed, relaunched);
  EXPECT_TRUE(driver.saw("error"));
  EXPECT_NE(driver.error.find("signature does not match"), std::string::npos) << driver.error;
  EXPECT_EQ(updates::readAppInfo(installed)->version, "1.0.0");
  EXPECT_TRUE(relaunched.empty());
}

// The older build as a user runs it: its folder installed in ~/Applications, the program built with
// the tests' own update key, the feed named through the "updateFeedURL" setting, the desktop's
// doubles on a private bus. The check is chosen from the tray menu and Update clicked on the
// screen.
class ReleasedApplicationTest : public ::testing::Test {
 protected:
  ReleasedApplicationTest() : session(home), app(home, session) {}

  void SetUp() override {
    const fs::path dist = home.root() / "dist";
    const fs::path notes = home.root() / "notes.html";
    testing::writeFile(notes, "<p>Recordings are saved <b>faster</b>.</p>\n");
    release("2.0.0", dist, {"--base-url", server.baseAddress() + "/archives", "--notes", notes.string()});
    server.setArchive(archiveName("2.0.0"), testing::readWholeFile(dist / archiveName("2.0.0")));
    server.setFeed(testing::readWholeFile(dist / "appcast.xml"));

    const fs::path old = home.root() / "old";
    release("1.0.0", old, {});
    fs::create_directories(installed.parent_path());
    fs::rename(old / "Pindrel Recorder", installed);
    // Sound only, and no daily check of its own: the only check is the one the user asks for.
    testing::writeFile(home.configHome() / "Pindrel Recorder" / "defaults.json",
                       "{\"updateFeedURL\": \"" + server.feedAddress() +
                           "\", \"recordVideo\": false, \"updateAutomaticChecks\": false}\n");
  }

  void TearDown() override {
    for (const pid_t pid : platform::processesRunningFrom(installed)) ::kill(pid, SIGTERM);
    EXPECT_TRUE(testing::spinUntil([&] { return platform::processesRunningFrom(installed).empty(); }, 30s));
  }

  void release(const std::string& version, const fs::path& out, std::vector<std::string> more) {
    std::vector<std::string> args{"--version", version, "--key", PINDREL_TEST_UPDATE_KEY, "--out", out.string(),
                                  "--executable", PINDREL_TEST_KEY_RECORDER_PATH};
    args.insert(args.end(), more.begin(), more.end());
    const auto result = testing::runProcess(kReleaseScript, args);
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }

  // The older build's check, chosen from the tray menu: the panel offers 2.0.0; Update is
  // clicked at its place (the bottom row, right of the 124-point Later button).
  void checkAndChooseUpdate(const std::string& shot) {
    ASSERT_TRUE(app.chooseFromTrayMenu("Check for Updates")) << app.log();
    ASSERT_TRUE(app.waitForLog("Updates: version 2.0.0 is available")) << app.log();
    const auto panel = testing::Screen::waitForWindow("Pindrel Recorder", {420, 380});
    ASSERT_TRUE(panel.has_value()) << "no update panel on the screen";
    // Centred on the 1920 x 1080 screen, 80 points above the centre.
    EXPECT_EQ(panel->topLeft(), QPoint(750, 270));
    testing::spinFor(300ms);
    testing::Screen::shot(shot);
    testing::Screen::click(panel->topLeft() + QPoint(277, 338));
    ASSERT_TRUE(app.waitForLog("Updates: user chose Update to 2.0.0")) << app.log();
  }

  // The older process has quit and the installed 2.0.0 runs in its place as the one instance.
  void expectTheNewerCopyRunsInstead(const std::string& shot) {
    EXPECT_TRUE(app.endedWell(30s)) << app.log();
    const std::string log = app.log();
    const auto started = log.find("Updates: started ");
    EXPECT_NE(started, std::string::npos) << log;
    EXPECT_LT(started, log.find("Pindrel Recorder quit")) << log;
    const auto info = updates::readAppInfo(installed);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->version, "2.0.0");
    // The older folder is gone: nothing is left beside the installed one.
    std::vector<std::string> beside;
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
      beside.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"Pindrel Recorder"});
    EXPECT_FALSE(fs::exists(home.home() / ".cache" / "Pindrel Recorder" / "Updates" / "update.tar.gz"));

    ASSERT_TRUE(app.waitForLog("Pindrel Recorder 2.0.0 started")) << app.log();
    ASSERT_TRUE(testing::spinUntil([&] { return platform::processesRunningFrom(installed).size() == 1; }, 30s));
    EXPECT_TRUE(testing::spinUntil([&] { return session.trayItems().size() == 1; }, 30s));
    testing::spinFor(500ms);
    testing::Screen::shot(shot);
    // It holds the single-instance claim: a further start hands its link over and ends.
    const auto second = testing::runProcess((installed / "pindrel-recorder").string(), {"pindrel://stop"});
    EXPECT_EQ(second.exitStatus, 0);
    EXPECT_TRUE(app.waitForLog("Link from the site: stop")) << app.log();
    EXPECT_EQ(platform::processesRunningFrom(installed).size(), 1u);
  }

  testing::TempHome home;
  testing::DesktopSession session;
  testing::FeedDouble server;
  testing::RunningApp app;
  const fs::path installed = home.home() / "Applications" / "Pindrel Recorder";
};

TEST_F(ReleasedApplicationTest, TheOlderBuildInstallsTheReleaseAndRestartsAsIt) {
  const auto info = updates::readAppInfo(installed);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->identifier, "com.pindrel.recorder");
  EXPECT_TRUE(fs::exists(installed / "share" / "applications" / "pindrel-recorder.desktop"));
  ASSERT_TRUE(app.start((installed / "pindrel-recorder").string())) << app.log();
  ASSERT_TRUE(app.waitForLog("Updates: on (" + server.feedAddress() + "), version 1.0.0")) << app.log();

  checkAndChooseUpdate("release-update-found");
  ASSERT_TRUE(app.waitForLog("Updates: installing and relaunching")) << app.log();
  expectTheNewerCopyRunsInstead("release-restarted");
  EXPECT_EQ(server.archiveRequests(), 1);
}

class ReleasedApplicationRecordingTest : public ReleasedApplicationTest {
 protected:
  ReleasedApplicationRecordingTest() {
    audio.addSineSource("test_mic", 440);
    audio.setDefaultSource("test_mic");
  }
  testing::PulseServer audio;
};

TEST_F(ReleasedApplicationRecordingTest, AnUpdateChosenDuringARecordingInstallsOnceTheRecordingIsSaved) {
  ASSERT_TRUE(app.start((installed / "pindrel-recorder").string())) << app.log();
  const std::string exe = (installed / "pindrel-recorder").string();
  EXPECT_EQ(testing::runProcess(exe, {"pindrel://record?title=Before%20the%20update"}).exitStatus, 0);
  ASSERT_TRUE(app.waitForLog("RECORDING STARTED")) << app.log();

  checkAndChooseUpdate("release-update-found-while-recording");
  ASSERT_TRUE(app.waitForLog("Updates: recording in progress — will install after it ends")) << app.log();
  testing::spinFor(300ms);
  testing::Screen::shot("release-update-waiting-for-recording");
  EXPECT_EQ(updates::readAppInfo(installed)->version, "1.0.0");
  EXPECT_EQ(app.log().find("Updates: installing and relaunching"), std::string::npos);

  // The recording ends: it is saved first, then the update installs and the program restarts.
  EXPECT_EQ(testing::runProcess(exe, {"pindrel://stop"}).exitStatus, 0);
  ASSERT_TRUE(app.waitForLog("Updates: installing and relaunching")) << app.log();
  const std::string log = app.log();
  EXPECT_LT(log.find("Saved on this"), log.find("Updates: installing and relaunching")) << log;
  expectTheNewerCopyRunsInstead("release-restarted-after-recording");
  std::vector<fs::path> saved;
  for (const auto& entry : fs::directory_iterator(home.home() / "Pindrel Recordings")) {
    if (entry.path().extension() == ".m4a") saved.push_back(entry.path());
  }
  ASSERT_EQ(saved.size(), 1u) << app.log();
  EXPECT_NE(saved[0].filename().string().find("Before the update"), std::string::npos);
}

}  // namespace
}  // namespace pindrel
