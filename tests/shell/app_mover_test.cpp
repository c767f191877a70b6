/*
 * Checks how the application moves itself into an applications folder. Pure rules decide whether
 * to offer the move, where it goes and which medium to eject. The mover then works on real folders
 * in a temporary home, while launches, signals and outside programs go to a recording double whose
 * call list shows their order. A successful move starts the installed copy and then posts the quit
 * to the runtime, so tests must run the runtime to see it. Ejecting is left to the relaunched
 * copy, which gets the mount point as an argument.
 */
#include "shell/app_mover.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/desktop/trash.h"
#include "platform/runtime/virtual_time.h"
#include "support/archive_maker.h"
#include "support/temp_home.h"

namespace pindrel::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(MoveOfferRule, OffersOnlyOutsideTheApplicationsFoldersAndBuilds) {
  struct Case {
    const char* name;
    // The facts are filled by position: application folder, home, PINDREL_APPS_DIR, forced,
    // declined, inside a build tree.
    MoveOfferFacts facts;
    bool offered;
  };
  const std::string home = "/home/anna";
  // The rows fix the precedence. An application already in its place or in a build tree is not
  // offered a move even when forced, while forcing does override an earlier refusal.
  // PINDREL_APPS_DIR matches whole folder names, so /srv/apps does not cover /srv/apps2, and
  // "/private" is dropped only at the start of a path.
  const Case cases[] = {
      {"downloads", {"/home/anna/Downloads/Pindrel Recorder", home}, true},
      {"removable medium", {"/media/anna/USB/Pindrel Recorder", home}, true},
      {"/opt", {"/opt/Pindrel Recorder", home}, false},
      {"/opt even when forced", {"/opt/Pindrel Recorder", home, {}, true}, false},
      {"own applications", {"/home/anna/Applications/Pindrel Recorder", home}, false},
      {"own applications even when forced", {"/home/anna/Applications/Pindrel Recorder", home, {}, true}, false},
      {"another user's applications", {"/home/bob/Applications/Pindrel Recorder", home}, true},
      {"PINDREL_APPS_DIR", {"/srv/apps/Pindrel Recorder", home, "/srv/apps"}, false},
      {"PINDREL_APPS_DIR with a leading /private",
       {"/srv/apps/Pindrel Recorder", home, "/private/srv/apps"}, false},
      {"/private only at the start", {"/srv/private/apps/Pindrel Recorder", home, "/srv/private/apps"}, false},
      {"/private inside is kept", {"/srv/apps/Pindrel Recorder", home, "/srv/private/apps"}, true},
      {"a folder beside PINDREL_APPS_DIR", {"/srv/apps2/Pindrel Recorder", home, "/srv/apps"}, true},
      {"a build tree", {"/work/build/Pindrel Recorder", home, {}, false, false, true}, false},
      {"a build tree even when forced", {"/work/build/Pindrel Recorder", home, {}, true, false, true}, false},
      {"declined", {"/home/anna/Downloads/Pindrel Recorder", home, {}, false, true}, false},
      {"declined but forced", {"/home/anna/Downloads/Pindrel Recorder", home, {}, true, true}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(shouldOfferMove(c.facts), c.offered) << c.name;
}

TEST(MoveDestination, PindrelAppsDirElseTheUsersApplications) {
  EXPECT_EQ(appsDirSetting(nullptr), std::nullopt);
  // An empty value passed on as a folder would make the destination an empty path; as absent it
  // leads to the user's Applications.
  EXPECT_EQ(appsDirSetting(""), std::nullopt);  // set but empty counts as absent
  EXPECT_EQ(appsDirSetting("/srv/apps"), "/srv/apps");
  EXPECT_EQ(moveDestinationFolder(std::nullopt, "/home/anna"), "/home/anna/Applications");
  EXPECT_EQ(moveDestinationFolder("/srv/apps", "/home/anna"), "/srv/apps");
}

TEST(RemovableMedia, PathsAndTheEjectRequest) {
  EXPECT_TRUE(isOnRemovableMedia("/media/anna/USB/Pindrel Recorder"));
  EXPECT_TRUE(isOnRemovableMedia("/run/media/anna/USB"));
  // The bare parent folder is no medium; something must follow it.
  EXPECT_FALSE(isOnRemovableMedia("/media/"));
  EXPECT_FALSE(isOnRemovableMedia("/home/anna/media/x"));
  // The prefix alone is not enough: ".." would lead out of /media, and the path later goes to an
  // eject command.
  EXPECT_FALSE(isOnRemovableMedia("/media/../etc"));

  using Args = std::vector<std::string>;
  EXPECT_EQ(ejectRequest(Args{"--eject", "/media/anna/USB"}), fs::path("/media/anna/USB"));
  // Unknown arguments are skipped and the first --eject decides, so /media/b is ignored.
  EXPECT_EQ(ejectRequest(Args{"-x", "--eject", "/run/media/anna/USB", "--eject", "/media/b"}),
            fs::path("/run/media/anna/USB"));
  EXPECT_EQ(ejectRequest(Args{"--eject"}), std::nullopt);                 // the last argument
  EXPECT_EQ(ejectRequest(Args{"--eject", "/home/anna"}), std::nullopt);   // not removable
  EXPECT_EQ(ejectRequest(Args{"--eject", "/media/anna/../../etc"}), std::nullopt);
  // The first --eject takes the next word as its value, here another "--eject", which is no
  // removable path. The later /media/a is not tried instead.
  EXPECT_EQ(ejectRequest(Args{"--eject", "--eject", "/media/a"}), std::nullopt);
  EXPECT_EQ(ejectRequest(Args{}), std::nullopt);
}

TEST(RemovableMedia, TheMountHoldingAPathIsTheLongestMountPointAbove) {
  // The kernel writes a space in a mount point as \040, which must be decoded before paths are
  // compared. The number of fields before the lone "-" varies, so type and device are counted from
  // there. The last line is too short and must be passed over.
  const std::string mountinfo =
      "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "40 22 0:30 / /run rw shared:5 - tmpfs tmpfs rw\n"
      "61 40 8:17 / /run/media/anna/MY\\040USB rw,nosuid shared:30 - vfat /dev/sdb1 rw\n"
      "bad line\n";
  const auto usb = mountHolding("/run/media/anna/MY USB/Apps/Pindrel Recorder", mountinfo);
  ASSERT_TRUE(usb);
  EXPECT_EQ(usb->mountPoint, "/run/media/anna/MY USB");
  EXPECT_EQ(usb->device, "/dev/sdb1");
  // "MY USB2" begins with the text "MY USB" but does not lie below it, so the next mount above,
  // /run, is the answer.
  EXPECT_EQ(mountHolding("/run/media/anna/MY USB2/x", mountinfo)->mountPoint, "/run");
  EXPECT_EQ(mountHolding("/home/anna", mountinfo)->mountPoint, "/");
}

TEST(BuildTree, AFolderBelowACMakeCacheIsADeveloperBuild) {
  testing::TempHome home;
  // The cache file is empty: its presence in a folder above is enough, and its content plays no
  // part.
  testing::writeFile(home.root() / "build" / "CMakeCache.txt", "");
  fs::create_directories(home.root() / "build" / "src" / "app");
  EXPECT_TRUE(isInsideBuildTree(home.root() / "build" / "src" / "app" / "Pindrel Recorder"));
  EXPECT_FALSE(isInsideBuildTree(home.root() / "dist" / "Pindrel Recorder"));
}

// Everything the mover does outside the file system, written down; the trash is the real one
// in the test's home.
class RecordingMoverSystem final : public MoverSystem {
 public:
  std::vector<pid_t> running;
  // The exit status of gio; nullopt stands for a program that could not be started, which the
  // mover treats differently from a failing one.
  std::optional<int> gioStatus = 0;
  std::string mounts;
  // One line for each call except mountInfo(), in the order made, so tests can check both what
  // happened and what did not.
  std::vector<std::string> calls;

  std::vector<pid_t> runningCopies(const fs::path& folder) override {
    calls.push_back("running " + folder.string());
    // The answer does not change after askToQuit(), so a copy listed here looks as if it ignored
    // the request.
    return running;
  }
  void askToQuit(pid_t pid) override { calls.push_back("term " + std::to_string(pid)); }
  std::optional<std::string> moveToTrash(const fs::path& item, const fs::path& originalLocation) override {
    calls.push_back("trash");
    // The date is fixed to keep the result repeatable. The original location is passed separately
    // because it, not the folder's current path, is what the trash has to remember.
    return platform::moveToTrash(item, "2026-12-26T18:00:00", originalLocation);
  }
  bool launch(const fs::path& exe, const std::vector<std::string>& args) override {
    std::string line = "launch " + exe.string();
    for (const auto& arg : args) line += " [" + arg + "]";
    calls.push_back(line);
    return true;
  }
  void quitApplication() override { calls.push_back("quit"); }
  void reveal(const fs::path& item) override { calls.push_back("reveal " + item.string()); }
  std::optional<int> run(const std::string& program, const std::vector<std::string>& args) override {
    std::string line = "run " + program;
    for (const auto& arg : args) line += " [" + arg + "]";
    calls.push_back(line);
    // Only gio can be made to fail; udisksctl and the rest report success.
    if (program == "gio") return gioStatus;
    return 0;
  }
  std::string mountInfo() override { return mounts; }
};

class AppMoverTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime runtime;
  testing::TempHome home;
  // Both variables are removed for the test, so a developer's own settings cannot change the
  // destination or force the offer.
  testing::ScopedEnv noAppsDir{"PINDREL_APPS_DIR", std::nullopt};
  testing::ScopedEnv noForce{"PINDREL_FORCE_MOVE_OFFER", std::nullopt};
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  recording::Log log{home.stateHome() / "recorder.log", runtime.clock(), -1};
  RecordingMoverSystem system;
  const fs::path media = home.root() / "media";
  // The last argument replaces the real media folders, so a folder below the temporary home's
  // "media" counts as a removable medium. The mover keeps working with the members above, which is
  // why it is declared after them.
  AppMover mover{system, defaults, log, runtime, {media.string() + "/"}};
  const fs::path applications = home.home() / "Applications";
  const fs::path installed = applications / "Pindrel Recorder";

  std::string logText() {
    // Lines may still be waiting to be written, so the log is flushed before the file is read.
    log.flush();
    return testing::readFile(log.path());
  }
  // Reads the text given to makeAppFolder(), which tells which copy now stands in a folder.
  std::string marker(const fs::path& folder) { return testing::readWholeFile(folder / "share" / "notes.txt"); }
};

TEST_F(AppMoverTest, AMoveIntoTheUsersApplicationsRelaunchesThereAndQuits) {
  defaults.set(kLoginItemSetKey, true);
  const fs::path source = testing::makeAppFolder(home.home() / "Downloads", "1.0", "moved");
  ASSERT_TRUE(mover.move(source));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(marker(installed), "moved");
  // The stored flag is cleared by the move, so the login item does not count as set for the new
  // location.
  EXPECT_EQ(defaults.boolValue(kLoginItemSetKey), false);
  EXPECT_NE(logText().find("Moved to " + installed.string() + "\n"), std::string::npos);
  // The quit comes through the main loop, after the installed copy was started.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"launch " + (installed / "pindrel-recorder").string()}));
  runtime.runUntilIdle();
  EXPECT_EQ(system.calls.back(), "quit");
  // Nothing but the installed application may remain: a leftover partial or temporary copy beside
  // it would fail here.
  for (const auto& entry : fs::directory_iterator(applications)) EXPECT_EQ(entry.path(), installed);
}

TEST_F(AppMoverTest, ACopyFromARemovableMediumEjectsItsMountPointAfterTheRelaunch) {
  const fs::path usb = media / "anna" / "USB";
  const fs::path source = testing::makeAppFolder(usb / "Apps", "1.0", "from usb");
  // The application lies in "Apps" on the medium, one level below the mount point, so ejecting its
  // parent folder would be wrong. The mount table is what leads to the right path.
  system.mounts = "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n61 22 8:17 / " + usb.string() +
                  " rw shared:30 - vfat /dev/sdb1 rw\n";
  ASSERT_TRUE(mover.move(source));
  EXPECT_EQ(marker(source), "from usb");  // the medium keeps its copy
  EXPECT_EQ(marker(installed), "from usb");
  EXPECT_NE(logText().find("Moved to " + installed.string() + " (copied from the removable medium)"),
            std::string::npos);
  // The medium's mount point, not the folder that held the application.
  EXPECT_EQ(system.calls.back(),
            "launch " + (installed / "pindrel-recorder").string() + " [--eject] [" + usb.string() + "]");

  runtime.runUntilIdle();
  EXPECT_EQ(system.calls.back(), "quit");

  // The relaunched copy ejects it 3 s after start, through gio with an argument list.
  system.calls.clear();
  mover.ejectIfAsked({"pindrel-recorder", "--eject", usb.string()});
  // 2.9 s is just short of the 3 s delay and the next 0.2 s passes it, so both an early and a
  // missing eject are caught.
  runtime.advance(2900ms);
  EXPECT_TRUE(system.calls.empty());
  runtime.advance(200ms);
  EXPECT_EQ(system.calls, (std::vector<std::string>{"run gio [mount] [--eject] [" + usb.string() + "]"}));
  EXPECT_NE(logText().find("Removable medium " + usb.string() + ": ejected"), std::string::npos);
}

TEST_F(AppMoverTest, TheEjectFallsBackToUdisksAndReportsAFailure) {
  const fs::path usb = media / "anna" / "USB";
  // gio takes the mount point, but udisksctl needs the block device, which is looked up in this
  // table.
  system.mounts = "61 22 8:17 / " + usb.string() + " rw - vfat /dev/sdb1 rw\n";
  system.gioStatus = std::nullopt;  // gio cannot be started
  mover.ejectIfAsked({"--eject", usb.string()});
  runtime.advance(3s);
  EXPECT_EQ(system.calls,
            (std::vector<std::string>{
                "run gio [mount] [--eject] [" + usb.string() + "]",
                "run udisksctl [unmount] [--no-user-interaction] [--block-device] [/dev/sdb1]",
                "run udisksctl [power-off] [--no-user-interaction] [--block-device] [/dev/sdb1]"}));
  EXPECT_NE(logText().find(": ejected"), std::string::npos);

  system.calls.clear();
  // A gio that ran and failed is reported with its status 2. The double would answer 0 to
  // udisksctl, so the failure logged below is gio's own.
  system.gioStatus = 2;
  mover.ejectIfAsked({"--eject", usb.string()});
  runtime.advance(3s);
  EXPECT_NE(logText().find("Removable medium " + usb.string() + ": could not eject (2)"), std::string::npos);

  system.calls.clear();
  mover.ejectIfAsked({"--eject", home.home().string()});  // not removable: nothing
  runtime.advance(5s);
  EXPECT_TRUE(system.calls.empty());
}

TEST_F(AppMoverTest, AnOlderCopyIsAskedToQuitAndGoesToTheTrashOnlyOnceTheNewOneIsInPlace) {
  testing::makeAppFolder(applications, "0.9", "older");
  // An older copy is in use, so it must be asked to quit before its folder is taken away.
  system.running = {4242};
  const fs::path source = testing::makeAppFolder(home.home() / "Downloads", "1.0", "newer");
  ASSERT_TRUE(mover.move(source));
  EXPECT_EQ(marker(installed), "newer");
  EXPECT_EQ(marker(platform::homeTrash() / "files" / "Pindrel Recorder"), "older");
  // The trash entry names the place the older copy had, with the space written as %20, so that a
  // restore puts it back there.
  EXPECT_NE(testing::readFile(platform::homeTrash() / "info" / "Pindrel Recorder.trashinfo")
                .find("/Applications/Pindrel%20Recorder\n"),
            std::string::npos);
  // Only the first three calls are fixed here: look for running copies, ask them to quit, then
  // trash the older folder.
  EXPECT_EQ(system.calls[0], "running " + installed.string());
  EXPECT_EQ(system.calls[1], "term 4242");
  EXPECT_EQ(system.calls[2], "trash");
  for (const auto& entry : fs::directory_iterator(applications)) EXPECT_EQ(entry.path(), installed);
}

TEST_F(AppMoverTest, AFailedCopyLeavesTheOlderCopyInPlaceAndShowsTheSource) {
  testing::makeAppFolder(applications, "0.9", "older");
  // The source lies on the medium because such a move is a real copy. A rename within one file
  // system would carry the pipe along and not fail.
  const fs::path source = testing::makeAppFolder(media / "anna" / "USB", "1.0", "newer");
  // A pipe cannot be copied: the copy fails half-way.
  ASSERT_EQ(::mkfifo((source / "share" / "pipe").c_str(), 0600), 0);
  EXPECT_FALSE(mover.move(source));
  EXPECT_EQ(marker(installed), "older");
  EXPECT_EQ(marker(source), "newer");
  EXPECT_FALSE(fs::exists(platform::homeTrash() / "files" / "Pindrel Recorder"));
  // The half-made copy must be gone again, with only the older application left.
  for (const auto& entry : fs::directory_iterator(applications)) EXPECT_EQ(entry.path(), installed);
  // The whole list is one reveal: no look for running copies, no quit request, no trash and no
  // launch, so a failed copy disturbs nothing that is in use.
  EXPECT_EQ(system.calls, (std::vector<std::string>{"reveal " + source.string()}));
  EXPECT_NE(logText().find("Move to Applications failed: cannot copy"), std::string::npos);
  runtime.runUntilIdle();
  EXPECT_EQ(system.calls.back(), "reveal " + source.string());  // no quit
}

TEST_F(AppMoverTest, AMoveAcrossFileSystemsCopiesThenRemovesTheSource) {
  const fs::path other = "/dev/shm";
  struct stat homeInfo {}, otherInfo {};
  // The test needs two devices, since a rename between them fails and forces copy and delete. With
  // /dev/shm absent or on the same device it would prove nothing, so it is skipped.
  if (::stat(home.root().c_str(), &homeInfo) != 0 || ::stat(other.c_str(), &otherInfo) != 0 ||
      homeInfo.st_dev == otherInfo.st_dev) {
    GTEST_SKIP() << "no second file system here";
  }
  // The process id keeps test runs going on at the same time out of each other's folder.
  const fs::path folder = other / ("pindrel-mover-test-" + std::to_string(::getpid()));
  const fs::path source = testing::makeAppFolder(folder, "1.0", "across");
  ASSERT_TRUE(mover.move(source));
  EXPECT_FALSE(fs::exists(source));
  EXPECT_EQ(marker(installed), "across");
  // The move took away only the application folder; its parent lies outside the temporary home and
  // has to be removed here.
  fs::remove_all(folder);
}

TEST_F(AppMoverTest, PindrelAppsDirIsTheDestinationAndLeavesTheLoginItemAlone) {
  const fs::path apps = home.root() / "dev-apps";
  // Set after the fixture built the mover, so this works only because the variable is read at the
  // time of the move and the offer.
  testing::ScopedEnv appsDir{"PINDREL_APPS_DIR", apps.string()};
  defaults.set(kLoginItemSetKey, true);
  const fs::path source = testing::makeAppFolder(home.home() / "Downloads", "1.0", "dev");
  ASSERT_TRUE(mover.move(source));
  EXPECT_EQ(marker(apps / "Pindrel Recorder"), "dev");
  // Unlike a move into the user's own Applications, this one keeps the flag.
  EXPECT_EQ(defaults.boolValue(kLoginItemSetKey), true);
  // The same variable also marks its folder as a proper place, so the moved copy does not ask
  // again.
  EXPECT_FALSE(mover.shouldOffer(apps / "Pindrel Recorder"));
}

TEST_F(AppMoverTest, TheOfferAndTheAnswers) {
  // This folder is never created: the offer and the answers go by the path alone.
  const fs::path downloads = home.home() / "Downloads" / "Pindrel Recorder";
  EXPECT_TRUE(mover.shouldOffer(downloads));
  EXPECT_NE(logText().find("Running from " + downloads.string() +
                           " — asking in the window to move to Applications"),
            std::string::npos);
  mover.decline(false, downloads);
  // "Not now" is logged but stores nothing, so the next question is asked again; only the lasting
  // refusal writes the key.
  EXPECT_FALSE(defaults.contains(kMoveDeclinedKey));
  EXPECT_TRUE(mover.shouldOffer(downloads));
  mover.decline(true, downloads);
  EXPECT_EQ(defaults.boolValue(kMoveDeclinedKey), true);
  EXPECT_FALSE(mover.shouldOffer(downloads));
  {
    // An empty value is enough to force the offer, while an empty PINDREL_APPS_DIR counts as
    // absent. The block's end removes the variable again.
    testing::ScopedEnv force{"PINDREL_FORCE_MOVE_OFFER", ""};
    EXPECT_TRUE(mover.shouldOffer(downloads));
  }
  const std::string text = logText();
  EXPECT_NE(text.find("Move to Applications: not now (running from " + downloads.string() + ")"), std::string::npos);
  EXPECT_NE(text.find("Move to Applications: never ask again (running from " + downloads.string() + ")"),
            std::string::npos);
  EXPECT_FALSE(mover.shouldOffer(installed));
}

}  // namespace
}  // namespace pindrel::shell
