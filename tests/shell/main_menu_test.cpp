/*
 * Tests the main menu as data, without opening one. A MainMenuState goes through mainMenuEntries,
 * and ui::describe turns the entries into text rows that are compared whole or searched for single
 * rows. In these rows "(*)" and "[x]" are marked, "( )" and "[ ]" unmarked, "-" separates and "~"
 * leads a line that runs nothing. The last test uses the entries themselves and records the action
 * each one triggers.
 */
#include "shell/main_menu.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using model::Phase;

std::vector<std::string> lines(const MainMenuState& state) {
  return ui::describe(mainMenuEntries(state, [](MainMenuAction, const auto&) {}));
}

// The rows after the start rows, for a state with the given account rows.
std::vector<std::string> tail(std::vector<std::string> account) {
  // The marks are those of a state with default settings: video and local copy on, the other
  // switches off. Changing a default in MainMenuState therefore changes these rows too.
  std::vector<std::string> rows = {
      "# Microphone", "(*) System default", "-", "[x] Record video of the meeting window",
      "[ ] Auto-record when a call starts (beta)", "~ Connect to Pindrel to send these recordings there",
      "-", "[x] Keep a copy on this computer", "Open recordings folder", "Open log", "Permissions\u2026",
      "-", "[ ] Show in the taskbar", "[ ] Open at Login", "-"};
  // The account rows belong between the last separator and the update row.
  rows.insert(rows.end(), account.begin(), account.end());
  // The version must match the one that RowsFollowThePhase sets.
  rows.insert(rows.end(), {"Check for Updates\u2026", "About Pindrel Recorder 1.2", "Quit Pindrel Recorder"});
  return rows;
}

TEST(MainMenuTest, RowsFollowThePhase) {
  MainMenuState state;
  state.version = "1.2";
  struct Case {
    Phase phase;
    std::vector<std::string> head;
  };
  // Finishing has an empty head, without even a separator, so its menu opens with the microphone.
  // The ready menu has 3 head rows and 19 from tail(), 22 in all.
  const Case cases[] = {
      {Phase::ready, {"Start recording in Pindrel\u2026", "Record on this computer only", "-"}},
      {Phase::done, {"Start recording in Pindrel\u2026", "Record on this computer only", "-"}},
      {Phase::recording, {"Stop and save", "-"}},
      {Phase::paused, {"Stop and save", "-"}},
      {Phase::finishing, {}},
  };
  for (const auto& c : cases) {
    // Names the phase in a failure message, as all cases share the same comparison.
    SCOPED_TRACE(model::phaseName(c.phase));
    state.phase = c.phase;
    auto expected = c.head;
    const auto rest = tail({"Connect to Pindrel\u2026"});
    expected.insert(expected.end(), rest.begin(), rest.end());
    // Compares the whole list, so an extra, missing or moved row fails as well.
    EXPECT_EQ(lines(state), expected);
  }
  // In setup the menu starts with the microphone and has no permissions row.
  state.phase = Phase::setup;
  const auto setup = lines(state);
  EXPECT_EQ(setup.front(), "# Microphone");
  EXPECT_EQ(std::count(setup.begin(), setup.end(), "Permissions\u2026"), 0);
}

TEST(MainMenuTest, MarksFollowTheSettingsAndTheChosenMicrophone) {
  MainMenuState state;
  // The "&" in the first name must come through to the row unchanged and undoubled.
  state.inputs = {{1, "usb-1", "USB & Co mic"}, {2, "hdmi-2", "Monitor"}};
  // The choice is matched by the device's uid, not by its number or its name.
  state.micUID = "hdmi-2";
  state.recordVideo = false;
  state.autoRecord = true;
  state.keepLocalCopy = false;
  state.openAtLogin = true;
  const auto rows = lines(state);
  const auto has = [&](const std::string& row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };
  EXPECT_TRUE(has("( ) System default"));
  EXPECT_TRUE(has("( ) USB & Co mic"));
  EXPECT_TRUE(has("(*) Monitor"));
  EXPECT_TRUE(has("[ ] Record video of the meeting window"));
  EXPECT_TRUE(has("[x] Auto-record when a call starts (beta)"));
  EXPECT_TRUE(has("[ ] Keep a copy on this computer"));
  EXPECT_TRUE(has("[x] Open at Login"));
  // A chosen device that is gone leaves no row marked.
  state.micUID = "gone";
  const auto gone = lines(state);
  // The count includes the "System default" row, which must not step in for the lost device.
  EXPECT_EQ(std::count_if(gone.begin(), gone.end(), [](const std::string& r) { return r.starts_with("(*)"); }), 0);
  // The taskbar row is marked while the tray icon is hidden, even with the setting off.
  state.menuIconHidden = true;
  const auto hidden = lines(state);
  EXPECT_NE(std::find(hidden.begin(), hidden.end(), "[x] Show in the taskbar"), hidden.end());
}

// Connected and email vary separately, to show that the e-mail only adds a heading while the
// connection decides the other rows.
TEST(MainMenuTest, AccountRowsFollowTheDeviceKeyAlone) {
  struct Case {
    bool connected;
    std::optional<std::string> email;
    std::vector<std::string> rows;
    const char* start;
  };
  const Case cases[] = {
      {false, std::nullopt, {"Connect to Pindrel\u2026"}, "Start recording in Pindrel\u2026"},
      {true, "ana@example.com", {"# Pindrel account: ana@example.com", "Disconnect from Pindrel"}, "Start recording"},
      // A key whose e-mail is not known yet is a connection: Disconnect, no second connect.
      {true, std::nullopt, {"Disconnect from Pindrel"}, "Start recording"},
  };
  for (const auto& c : cases) {
    MainMenuState state;
    state.connected = c.connected;
    state.email = c.email;
    const auto rows = lines(state);
    // Relies on the default phase being one that offers a start row. The shorter label appears as
    // soon as a key exists.
    EXPECT_EQ(rows.front(), c.start);
    for (const auto& row : c.rows) EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end()) << row;
    // The opposite row must be missing, so that connecting and disconnecting are never offered
    // together.
    EXPECT_EQ(std::find(rows.begin(), rows.end(), c.connected ? "Connect to Pindrel\u2026" : "Disconnect from Pindrel"),
              rows.end());
    const auto info = c.connected ? "~ Recordings go to Pindrel" : "~ Connect to Pindrel to send these recordings there";
    EXPECT_NE(std::find(rows.begin(), rows.end(), info), rows.end());
  }
}

TEST(MainMenuTest, EachRowRunsItsAction) {
  MainMenuState state;
  state.inputs = {{7, "usb-7", "USB"}};
  std::vector<std::string> ran;
  // Logs the action's number, with ":" and the uid when a device is passed. "System default"
  // passes none, which tells it apart from the USB row.
  const auto entries = mainMenuEntries(state, [&](MainMenuAction action, const auto& device) {
    ran.push_back(std::to_string(static_cast<int>(action)) + (device ? ":" + device->uid : ""));
  });
  for (const auto& entry : entries) {
    // Separators and headings may have no action, so run is tested before it is called.
    if (entry.run && entry.enabled) entry.run();
  }
  // Sixteen runs in menu order, with selectMic twice. Both sides cast the enum to a number, so
  // renumbering it breaks nothing, but moving a row does. toggleDock is the action of the taskbar
  // row.
  const std::vector<std::string> expected = {
      std::to_string(int(MainMenuAction::startFromApp)), std::to_string(int(MainMenuAction::recordLocally)),
      std::to_string(int(MainMenuAction::selectMic)), std::to_string(int(MainMenuAction::selectMic)) + ":usb-7",
      std::to_string(int(MainMenuAction::toggleVideo)), std::to_string(int(MainMenuAction::toggleAutoRecord)),
      std::to_string(int(MainMenuAction::toggleKeepCopy)), std::to_string(int(MainMenuAction::openRecordingsFolder)),
      std::to_string(int(MainMenuAction::openLog)), std::to_string(int(MainMenuAction::permissions)),
      std::to_string(int(MainMenuAction::toggleDock)), std::to_string(int(MainMenuAction::toggleOpenAtLogin)),
      std::to_string(int(MainMenuAction::connect)), std::to_string(int(MainMenuAction::checkForUpdates)),
      std::to_string(int(MainMenuAction::about)), std::to_string(int(MainMenuAction::quit))};
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace pindrel::shell
