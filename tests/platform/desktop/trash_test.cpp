/*
 * Moves items into the trash of a temporary home and checks both halves of each entry, the item
 * under files and its record under info. The deletion time is passed in as text, so the record can
 * be compared exactly.
 */
#include "platform/desktop/trash.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(Trash, MovesTheItemWithItsOriginAndKeepsNamesApart) {
  testing::TempHome home;
  const fs::path trash = homeTrash();
  EXPECT_EQ(trash, home.home() / ".local" / "share" / "Trash");
  for (int i = 0; i < 2; ++i) {
    const fs::path item = home.root() / "Old Copy";
    fs::create_directories(item);
    testing::writeFile(item / "file", std::to_string(i));
    ASSERT_EQ(moveToTrash(item, "2026-12-26T18:00:00"), std::nullopt);
    EXPECT_FALSE(fs::exists(item));
  }
  EXPECT_EQ(testing::readFile(trash / "files" / "Old Copy" / "file"), "0");
  // The second item has the same name, so it gets ".2" and the first keeps its content.
  EXPECT_EQ(testing::readFile(trash / "files" / "Old Copy.2" / "file"), "1");
  const std::string info = testing::readFile(trash / "info" / "Old Copy.trashinfo");
  EXPECT_NE(info.find("[Trash Info]\nPath=/"), std::string::npos) << info;
  EXPECT_NE(info.find("/Old%20Copy\n"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate=2026-12-26T18:00:00\n"), std::string::npos) << info;
}

TEST(Trash, AMissingItemLeavesNoInfoBehind) {
  testing::TempHome home;
  EXPECT_TRUE(moveToTrash(home.root() / "missing", "2026-12-26T18:00:00").has_value());
  // is_empty throws for an absent folder, so this needs info to exist and to hold nothing.
  EXPECT_TRUE(fs::is_empty(homeTrash() / "info"));
}

}  // namespace
}  // namespace pindrel::platform
