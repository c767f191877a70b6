/*
 * Checks how a tray phase and its seconds become a dot and a short text, how these join into one
 * line, and where the panel goes on a screen. Both tests walk a table of cases and open no window.
 */
#include "shell/status_title.h"

#include <gtest/gtest.h>

#include "shell/panel_window.h"

namespace pindrel::shell {
namespace {

using Dot = StatusTitle::Dot;

TEST(StatusTitleTest, EachPhaseShowsItsDotAndText) {
  struct Case {
    TrayPhase phase;
    std::int64_t seconds;
    StatusTitle title;
    const char* line;
  };
  const Case cases[] = {
      {TrayPhase::idle, 0, {Dot::none, ""}, ""},
      {TrayPhase::idle, 65, {Dot::none, ""}, ""},
      {TrayPhase::recording, 65, {Dot::red, "01:05"}, "\u25CF 01:05"},
      {TrayPhase::paused, 65, {Dot::amber, "01:05"}, "\u25CF 01:05"},
      {TrayPhase::recording, 3600, {Dot::red, "1:00:00"}, "\u25CF 1:00:00"},
      {TrayPhase::finishing, 65, {Dot::none, "Saving\u2026"}, "Saving\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(statusTitle(c.phase, c.seconds), c.title);
    // titleLine() gets the table's title, so it is judged apart from what statusTitle() returned.
    EXPECT_EQ(titleLine(c.title), c.line);
  }
}

TEST(PanelPlacementTest, TopRightOfTheAvailableAreaWithItsMargins) {
  struct Case {
    QRect available;
    QPoint origin;
  };
  // The origin lies 372 left of the area's right edge and 8 below its top: 1920 + 1280 - 372 =
  // 2828 on the second screen.
  const Case cases[] = {
      {QRect(0, 0, 1512, 949), QPoint(1140, 8)},
      {QRect(0, 27, 1920, 1053), QPoint(1548, 35)},      // a top bar of 27 pixels
      {QRect(1920, 0, 1280, 1024), QPoint(2828, 8)},     // a second screen to the right
  };
  for (const auto& c : cases) EXPECT_EQ(panelOrigin(c.available), c.origin) << c.available.x();
}

}  // namespace
}  // namespace pindrel::shell
