// "--snapshot DIR" run as a user would, on a clean home without a display or a session bus.

#include <gtest/gtest.h>

#include <QImage>
#include <filesystem>

#include "support/qt/qt_app.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;

// Directory iteration has no fixed order, so the names are sorted to let two folders be compared
// with ==. A folder that does not exist makes the iterator throw, which fails the calling test.
std::vector<std::string> filesIn(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(SnapshotModeTest, WritesFortyOneFilesTheSameEachRunAndTouchesNoSetting) {
  testing::TempHome home;
  testing::qtApp();
  // None of the three levels below the home exists yet, so the run has to create the parents too.
  const fs::path first = home.root() / "out" / "deeper" / "one";
  const fs::path second = home.root() / "two";
  // Displays are blank and the two server addresses lead nowhere, so a run that needed any of them
  // would fail here.
  const std::map<std::string, std::string> bare = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""},
                                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                                                   {"PULSE_SERVER", "unix:/nonexistent"}};
  // The snapshot flag comes first in the fixed order, wherever it stands.
  auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--probe", "--snapshot", first.string()}, bare);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(result.out, "snapshots in " + first.string() + "\n");
  result = testing::runProcess(PINDREL_RECORDER_PATH, {"--snapshot", second.string()}, bare);
  ASSERT_EQ(result.exitStatus, 0) << result.err;

  const auto names = filesIn(first);
  // Twenty scenes, each in a light and a dark look, make 40 PNG files; the menu bar TIFF is the
  // 41st. ASSERT, because the loop below relies on the list.
  ASSERT_EQ(names.size(), 41u);
  EXPECT_EQ(filesIn(second), names);
  EXPECT_TRUE(fs::exists(first / "1-setup.png"));
  EXPECT_TRUE(fs::exists(first / "1-setup-dark.png"));
  EXPECT_TRUE(fs::exists(first / "menubar-icon.tiff"));
  for (const auto& name : names) {
    // The TIFF is compared by name only; the size and pixel checks are for the scenes.
    if (!name.ends_with(".png")) continue;
    SCOPED_TRACE(name);
    const QImage a(QString::fromStdString((first / name).string()));
    // A PNG that fails to load is a null image of size 0x0, so this check catches it before two
    // null images could compare as equal.
    EXPECT_EQ(a.size(), QSize(912, 992));
    EXPECT_EQ(a, QImage(QString::fromStdString((second / name).string()))) << "rendered twice, the same";
  }
  // No settings were written: a scene is never a running model.
  EXPECT_FALSE(fs::exists(home.configHome()) && !fs::is_empty(home.configHome()));
}

TEST(SnapshotModeTest, AFolderThatCannotBeMadeStillEndsWithItsLine) {
  testing::TempHome home;
  // A regular file stands where a parent folder would be needed, so creating "sub" fails whatever
  // the user's permissions are.
  const fs::path blocker = home.root() / "file";
  testing::writeFile(blocker, "x");
  const auto result = testing::runProcess(PINDREL_RECORDER_PATH, {"--snapshot", (blocker / "sub").string()},
                                          {{"DISPLAY", ""}});
  // Exit status and output are the same as for a run that worked, so neither tells a caller that
  // files were written.
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "snapshots in " + (blocker / "sub").string() + "\n");
}

}  // namespace
}  // namespace pindrel
