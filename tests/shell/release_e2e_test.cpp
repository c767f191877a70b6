// The README's release command, and its archive verified and installed by the updater of an older
// build of the same application folder.
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/runtime/virtual_time.h"
#include "platform/updates/updater.h"
#include "platform/updates/recording_driver.h"
#include "support/archive_maker.h"
#include "support/feed_double.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;
namespace updates = platform::updates;

const std::string kReleaseScript = std::string(PINDREL_SOURCE_DIR) + "/scripts/release.sh";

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

  static std::string lastLineValue(const std::string& out, const std::string& prefix) {
    const auto at = out.rfind(prefix);
    if (at == std::string::npos) return "";
    const auto end = out.find('\n', at);
    return out.substr(at + prefix.size(), end - at - prefix.size());
  }

  // Runs the release command for `version` into `out`.
  void release(const std::string& version, const fs::path& out) {
    const auto result = testing::runProcess(
        kReleaseScript, {"--version", version, "--key", key.string(), "--out", out.string(),
                         "--base-url", server.baseAddress() + "/archives", "--executable",
                         PINDREL_RECORDER_PATH});
    ASSERT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(lastLineValue(result.out, "public key: "), publicKey);
  }

  static std::string archiveName(const std::string& version) {
    return "pindrel-recorder-" + version + "-linux-" + machine() + ".tar.gz";
  }
  static std::string machine() {
    const auto result = testing::runProcess("/usr/bin/uname", {"-m"});
    std::string text = result.out;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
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

TEST_F(ReleaseTest, TheReleaseArchiveIsVerifiedAndInstalledByTheOlderBuild) {
  const fs::path dist = home.root() / "dist";
  release("2.0.0", dist);
  const std::string name = archiveName("2.0.0");
  ASSERT_TRUE(fs::exists(dist / name));
  ASSERT_TRUE(fs::exists(dist / (name + ".sig")));
  const auto info = updates::readAppInfo(dist / "Pindrel Recorder");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "com.pindrel.recorder");
  EXPECT_EQ(info->version, "2.0.0");
  EXPECT_TRUE(fs::exists(dist / "Pindrel Recorder" / "share" / "applications" / "pindrel-recorder.desktop"));

  const fs::path installed = installOlderBuild();
  EXPECT_EQ(updates::readAppInfo(installed)->version, "1.0.0");
  server.setArchive(name, testing::readWholeFile(dist / name));
  server.setFeed(testing::readWholeFile(dist / "appcast.xml"));

  std::vector<fs::path> relaunched;
  const auto driver = runUpdater(installed, relaunched);
  ASSERT_TRUE(driver.saw("installed")) << driver.error;
  EXPECT_EQ(updates::readAppInfo(installed)->version, "2.0.0");
  EXPECT_EQ(relaunched, (std::vector<fs::path>{installed / "pindrel-recorder"}));

  // The installed program runs from its new place and reads this platform's feed.
  const auto ran = testing::runProcess((installed / "pindrel-recorder").string(), {"--hosttest"});
  EXPECT_EQ(ran.exitStatus, 0) << ran.err;
  EXPECT_NE(ran.out.find("/downloads/linux/appcast.xml"), std::string::npos) << ran.out;
}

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

}  // namespace
}  // namespace pindrel
