/*
 * Checks the text of the two desktop entries, one for the application and one for starting at
 * login, then the login item that puts the second on disk. The entry tests compare strings alone,
 * while the login item tests work in a temporary home and read back the file that was written. The
 * mark that the autostart entry sets in the environment is the same one that takeLoginLaunchMark
 * later reads and clears.
 */
#include "platform/desktop/desktop_entry.h"

#include <gtest/gtest.h>

#include "platform/desktop/login_items.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

TEST(DesktopEntryTest, ExecArgumentsAreQuotedAndEscaped) {
  // Two layers of escaping add up here. Quoting puts one backslash before a quote, dollar,
  // backtick or backslash, and the entry's string rule then doubles each backslash: /a"b gets two
  // before the quote, and the one in /a\b becomes four. A percent sign is doubled so that %u is
  // not taken for a field code, and an empty argument needs its quotes to remain an argument.
  const std::pair<const char*, const char*> cases[] = {
      {"/opt/pindrel/pindrel-recorder", "/opt/pindrel/pindrel-recorder"},
      {"/home/u/Pindrel Recorder/pindrel-recorder", "\"/home/u/Pindrel Recorder/pindrel-recorder\""},
      {"/a\"b", "\"/a\\\\\"b\""},
      {"/a$HOME", "\"/a\\\\$HOME\""},
      {"/a`id`", "\"/a\\\\`id\\\\`\""},
      {"/a\\b", "\"/a\\\\\\\\b\""},
      {"/100%u", "\"/100%%u\""},
      {"", "\"\""},
  };
  for (const auto& [argument, expected] : cases) EXPECT_EQ(execArgument(argument), expected) << argument;
}

TEST(DesktopEntryTest, EntriesCarryTheSchemeAndTheLoginMark) {
  const std::string app = applicationEntry("/opt/Pindrel Recorder/pindrel-recorder");
  EXPECT_NE(app.find("Exec=\"/opt/Pindrel Recorder/pindrel-recorder\" %u\n"), std::string::npos);
  EXPECT_NE(app.find("MimeType=x-scheme-handler/pindrel;\n"), std::string::npos);
  EXPECT_TRUE(app.starts_with("[Desktop Entry]\n"));
  const std::string login = autostartEntry("/opt/pindrel/pindrel-recorder");
  // An Exec line is not a shell command and cannot set a variable by itself, so env does it and
  // then runs the program.
  EXPECT_NE(login.find("Exec=env PINDREL_LAUNCHED_AT_LOGIN=1 /opt/pindrel/pindrel-recorder\n"),
            std::string::npos);
  EXPECT_TRUE(autostartEnabled(login));
}

TEST(DesktopEntryTest, AutostartFileCanBeTurnedOffByTheDesktop) {
  // A missing switch means enabled. Line ends may be CRLF, and a Hidden key counts only inside the
  // [Desktop Entry] group, so the one under another group in the last case changes nothing.
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nExec=x\n", true},
      {"[Desktop Entry]\nHidden=true\n", false},
      {"[Desktop Entry]\r\nX-GNOME-Autostart-enabled=false\r\n", false},
      {"[Desktop Entry]\nHidden=false\n", true},
      {"[Desktop Action x]\nHidden=true\n[Desktop Entry]\nExec=x\n", true},
  };
  for (const auto& [text, enabled] : cases) EXPECT_EQ(autostartEnabled(text), enabled) << text;
}

TEST(DesktopEntryTest, LoginMarkIsReadOnceAndLeavesTheEnvironment) {
  {
    testing::ScopedEnv mark(kLoginLaunchVariable, "1");
    EXPECT_TRUE(takeLoginLaunchMark());
    // Taking the mark also unsets the variable, so programs started later do not inherit it and a
    // second take answers false.
    EXPECT_EQ(std::getenv(kLoginLaunchVariable), nullptr);
    EXPECT_FALSE(takeLoginLaunchMark());
  }
  // Only being set is not enough: the value "yes" is no mark.
  testing::ScopedEnv other(kLoginLaunchVariable, "yes");
  EXPECT_FALSE(takeLoginLaunchMark());
}

TEST(LoginItemTest, RegisterWritesTheAutostartFileAndUnregisterRemovesIt) {
  testing::TempHome home;
  // The status follows the file: absent is notRegistered, present is enabled, and present with
  // Hidden=true is disabled. Both changing calls return nothing on success and a message on
  // failure.
  XdgLoginItem item("/opt/pindrel/pindrel-recorder");
  EXPECT_EQ(item.file(), home.configHome() / "autostart" / "pindrel-recorder.desktop");
  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
  EXPECT_EQ(item.registerItem(), std::nullopt);
  EXPECT_EQ(item.status(), LoginItem::Status::enabled);
  EXPECT_EQ(testing::readFile(item.file()), autostartEntry("/opt/pindrel/pindrel-recorder"));
  // The desktop's own switch turns it off without removing it; registering turns it on again.
  testing::writeFile(item.file(), "[Desktop Entry]\nExec=x\nHidden=true\n");
  EXPECT_EQ(item.status(), LoginItem::Status::disabled);
  EXPECT_EQ(item.registerItem(), std::nullopt);
  EXPECT_EQ(item.status(), LoginItem::Status::enabled);
  EXPECT_EQ(item.unregisterItem(), std::nullopt);
  EXPECT_EQ(item.status(), LoginItem::Status::notRegistered);
  EXPECT_EQ(item.unregisterItem(), std::nullopt) << "already gone is no failure";
}

TEST(LoginItemTest, AFolderThatCannotBeMadeIsReported) {
  testing::TempHome home;
  testing::writeFile(home.root() / "blocker", "a file where the folder should be");
  // A regular file in the place of the parent folder makes creation fail for every user, even
  // root, whom permission bits would not stop.
  XdgLoginItem item("/opt/pindrel/pindrel-recorder", home.root() / "blocker" / "autostart");
  const auto failure = item.registerItem();
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("cannot create"), std::string::npos);
}

}  // namespace
}  // namespace pindrel::platform
