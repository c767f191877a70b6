// Which settings program opens each pane, and how it is started.
#include "platform/desktop/permissions.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using Command = std::optional<std::vector<std::string>>;

TEST(SettingsCommand, TheControlCentreFirstThenTheMixerElseNothing) {
  struct Case {
    std::set<std::string> installed;
    SettingsPane pane;
    Command command;
  };
  const std::set<std::string> everything = {"gnome-control-center", "systemsettings", "pavucontrol"};
  // The order of choice is GNOME's control centre, then KDE's settings, then the mixer. With
  // everything installed the first wins; with the mixer alone the pane picks the tab, 4 for the
  // microphone and 2 for call audio. A program outside these three, such as xdg-open, is not used
  // as a fallback.
  const Case cases[] = {
      {everything, SettingsPane::microphone, {{"gnome-control-center", "sound"}}},
      {everything, SettingsPane::callAudio, {{"gnome-control-center", "sound"}}},
      {everything, SettingsPane::screenCapture, {{"gnome-control-center", "privacy"}}},
      {{"systemsettings", "pavucontrol"}, SettingsPane::microphone, {{"systemsettings", "kcm_pulseaudio"}}},
      {{"pavucontrol"}, SettingsPane::microphone, {{"pavucontrol", "--tab=4"}}},
      {{"pavucontrol"}, SettingsPane::callAudio, {{"pavucontrol", "--tab=2"}}},
      // Neither KDE's sound module nor the mixer has anything for screen capture.
      {{"systemsettings", "pavucontrol"}, SettingsPane::screenCapture, std::nullopt},
      {{}, SettingsPane::microphone, std::nullopt},
      {{"xdg-open"}, SettingsPane::callAudio, std::nullopt},
  };
  for (const Case& c : cases) {
    // The lookup is passed in, so the answer depends on the set in the case and not on what this
    // machine has installed.
    const Command got =
        settingsCommand(c.pane, [&](const std::string& program) { return c.installed.count(program) > 0; });
    EXPECT_EQ(got, c.command) << c.installed.size() << " installed, pane " << static_cast<int>(c.pane);
  }
}

void writeProgram(const fs::path& file, const std::string& text, mode_t mode) {
  // The stream is a temporary that closes at the end of this statement. The text is then fully
  // written, and the file is no longer open for writing, which would make Linux refuse to execute
  // it.
  std::ofstream(file) << text;
  ::chmod(file.c_str(), mode);
}

TEST(OpenSettings, StartsTheInstalledProgramWithItsArgumentsAsTheyStand) {
  testing::TempHome home;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path said = home.root() / "args.txt";
  // A control centre that is not executable is not installed; the mixer is.
  writeProgram(bin / "gnome-control-center", "#!/bin/sh\nexit 0\n", 0644);
  // The script writes its arguments to a .part file and renames it when done. The file the test
  // waits for therefore appears complete, and the loop below cannot read half of it.
  writeProgram(bin / "pavucontrol",
               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > '" + said.string() + ".part'\n"
               "mv '" + said.string() + ".part' '" + said.string() + "'\n",
               0755);
  // The system folders stay on the path because the script calls mv.
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  auto permissions = makePulsePermissions([] { return true; });

  // The returned text is the program and its arguments joined by spaces. It says what was started,
  // not that it has finished, hence the wait.
  EXPECT_EQ(permissions->openSettings(SettingsPane::microphone), "pavucontrol --tab=4");
  const auto giveUp = std::chrono::steady_clock::now() + 60s;  // a mixer never started
  // If the program never runs, the loop ends at the limit, the read gives empty text and the
  // comparison below fails instead of the test hanging.
  while (!fs::exists(said) && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(5ms);
  }
  std::ifstream in(said);
  std::stringstream text;
  text << in.rdbuf();
  // The script prints one line for each argument, so this shows a single argument and no others.
  EXPECT_EQ(text.str(), "--tab=4\n");
  // The mixer has nothing for screen capture.
  EXPECT_EQ(permissions->openSettings(SettingsPane::screenCapture), std::nullopt);
}

}  // namespace
}  // namespace pindrel::platform
