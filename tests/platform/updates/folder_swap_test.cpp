/*
 * Checks the two folder operations an update rests on, using real folders in a temporary home:
 * swapInto puts one application folder in the place of another, and copyTree duplicates one. Both
 * answer std::nullopt on success and a problem otherwise. The fixture lays down an installed 1.0
 * marked "old" and an incoming 2.0 marked "new", so reading share/notes.txt tells which folder
 * ended up where.
 */
#include "platform/updates/folder_swap.h"

#include <gtest/gtest.h>

#include "support/archive_maker.h"
#include "support/temp_home.h"

namespace pindrel::platform::updates {
namespace {

namespace fs = std::filesystem;

class FolderSwapTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  const fs::path installed = testing::makeAppFolder(home.root() / "apps", "1.0", "old");
  const fs::path incoming = testing::makeAppFolder(home.root() / "apps" / ".incoming", "2.0", "new");
};

TEST_F(FolderSwapTest, TheNewFolderTakesThePlaceAndTheOldOneIsLeftForTheCaller) {
  ASSERT_EQ(swapInto(incoming, installed), std::nullopt);
  EXPECT_EQ(testing::readWholeFile(installed / "share" / "notes.txt"), "new");
  EXPECT_EQ(testing::readWholeFile(incoming / "share" / "notes.txt"), "old");
}

TEST_F(FolderSwapTest, WithoutAnOldFolderTheNewOneIsRenamed) {
  const fs::path target = home.root() / "apps" / "Fresh";
  ASSERT_EQ(swapInto(incoming, target), std::nullopt);
  EXPECT_EQ(testing::readWholeFile(target / "share" / "notes.txt"), "new");
  EXPECT_FALSE(fs::exists(incoming));
}

TEST_F(FolderSwapTest, AFailedSwapMovesNothing) {
  const auto problem = swapInto(home.root() / "missing", installed);
  ASSERT_TRUE(problem.has_value());
  EXPECT_EQ(testing::readWholeFile(installed / "share" / "notes.txt"), "old");
}

TEST_F(FolderSwapTest, CopyTreeKeepsLinksAndModesAndRefusesToOverwrite) {
  // The target is relative and must come through as the same text. If copyTree followed the link,
  // the copy would hold a regular file and read_symlink below would throw.
  fs::create_symlink("notes.txt", installed / "share" / "link");
  const fs::path copy = home.root() / "copy";
  ASSERT_EQ(copyTree(installed, copy), std::nullopt);
  EXPECT_EQ(fs::read_symlink(copy / "share" / "link"), "notes.txt");
  EXPECT_NE(fs::status(copy / "pindrel-recorder").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The copy made above is still there, so this call meets an existing target.
  EXPECT_TRUE(copyTree(installed, copy).has_value());
  EXPECT_TRUE(copyTree(home.root() / "missing", home.root() / "copy2").has_value());
  EXPECT_FALSE(fs::exists(home.root() / "copy2"));
}

}  // namespace
}  // namespace pindrel::platform::updates
