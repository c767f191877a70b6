/*
 * Pins how a list of MenuEntry values is turned into text and into a real QMenu. describe gives
 * one line per entry, so a menu's content can be compared as plain strings; cutLabel limits a
 * label by visible characters; makeQMenu builds its actions in entry order, and triggering an
 * enabled one runs the callback given to its entry.
 */
#include "ui/menu_entries.h"

#include <gtest/gtest.h>

#include <QActionGroup>
#include <QMenu>

#include "support/qt/qt_app.h"

namespace pindrel::ui {
namespace {

TEST(MenuEntriesTest, DescribesEveryKindOfEntry) {
  const MenuEntries entries = {
      MenuEntry::header("Microphone"),
      MenuEntry::choice("System default", true, [] {}),
      MenuEntry::choice("USB mic", false, [] {}),
      MenuEntry::separator(),
      MenuEntry::toggle("Keep a copy", false, [] {}),
      MenuEntry::toggle("Record video", true, [] {}),
      MenuEntry::info("Recordings go to Pindrel", 1),
      MenuEntry::item("Quit", [] {}),
  };
  // Each kind has its own marker, except that an item is its bare label. The info's second
  // argument, 1, leaves no trace in its line.
  const std::vector<std::string> expected = {
      "# Microphone",  "(*) System default", "( ) USB mic",
      "-",             "[ ] Keep a copy",    "[x] Record video",
      "~ Recordings go to Pindrel", "Quit"};
  EXPECT_EQ(describe(entries), expected);
}

TEST(MenuEntriesTest, CutsLabelsOnUserPerceivedCharacters) {
  const std::string sixty(60, 'a');
  struct Case {
    std::string label;
    std::string expected;
  };
  // The ellipsis comes on top of the limit: 61 letters become 60 plus the ellipsis. 59 letters and
  // the family, five code points, count as 60 and stay whole; with e and its accent counted as
  // one, the x is the 61st and goes.
  const Case cases[] = {
      {sixty, sixty},
      {sixty + "b", sixty + "\u2026"},
      {"", ""},
      // A family emoji is one character of many code points; accents combine with their letter.
      {std::string(59, 'a') + "\U0001F468\u200D\U0001F469\u200D\U0001F467", std::string(59, 'a') + "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {std::string(59, 'a') + "e\u0301" + "x", std::string(59, 'a') + "e\u0301" + "\u2026"},
  };
  for (const auto& c : cases) EXPECT_EQ(cutLabel(c.label, 60), c.expected) << c.label;
}

TEST(MenuEntriesTest, QMenuShowsTitlesAsTheyAreAndRunsTheChosenEntry) {
  testing::qtApp();
  std::string ran;
  const MenuEntries entries = {
      MenuEntry::header("Video of window"),
      MenuEntry::choice("Notes & Plans — Editor", true, [&] { ran += "window;"; }),
      MenuEntry::choice("No video", false, [&] { ran += "none;"; }),
      MenuEntry::separator(),
      MenuEntry::info("Only this app is recorded"),
      MenuEntry::toggle("Show in Dock", false, [&] { ran += "dock;"; }),
  };
  const auto menu = makeQMenu(entries);
  const auto actions = menu->actions();
  ASSERT_EQ(actions.size(), 6);
  EXPECT_EQ(actions[0]->text(), "Video of window");
  EXPECT_FALSE(actions[0]->isEnabled());
  EXPECT_EQ(actions[1]->text(), "Notes && Plans — Editor");
  EXPECT_TRUE(actions[1]->isChecked());
  // Equality alone would also hold for two null groups, so the next line rules that out.
  EXPECT_EQ(actions[1]->actionGroup(), actions[2]->actionGroup());
  EXPECT_NE(actions[1]->actionGroup(), nullptr);
  EXPECT_TRUE(actions[3]->isSeparator());
  EXPECT_FALSE(actions[4]->isEnabled());
  EXPECT_TRUE(actions[5]->isCheckable());
  // Read before the trigger below, which flips a checkable action's state.
  EXPECT_FALSE(actions[5]->isChecked());
  EXPECT_EQ(actions[5]->actionGroup(), nullptr);
  actions[2]->trigger();
  actions[5]->trigger();
  actions[0]->trigger();  // disabled: runs nothing
  EXPECT_EQ(ran, "none;dock;");
}

}  // namespace
}  // namespace pindrel::ui
