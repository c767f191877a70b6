/*
 * Checks how the computer gets its name and how an address is handed to the desktop's opener.
 * Names are parsed from machine-info text, with the host name as the fallback. The opener is
 * replaced by a script placed first on the path, which records the arguments it receives.
 */
#include "platform/desktop/workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

TEST(WorkspaceTest, PrettyHostName) {
  struct Case {
    const char* machineInfo;
    const char* name;
  };
  // Values may be bare or in single or double quotes, with backslash escapes undone inside double
  // quotes. A missing key gives an empty name, which leads to the host name.
  const Case cases[] = {
      {"PRETTY_HOSTNAME=Anna's laptop\n", "Anna's laptop"},
      {"CHASSIS=laptop\nPRETTY_HOSTNAME=\"Büro PC\"\nDEPLOYMENT=production\n", "Büro PC"},
      {"PRETTY_HOSTNAME='single'\n", "single"},
      {"PRETTY_HOSTNAME=\"a \\\"quoted\\\" name\"\n", "a \"quoted\" name"},
      {"CHASSIS=desktop\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prettyHostName(c.machineInfo), c.name) << c.machineInfo;
}

TEST(WorkspaceTest, TheComputerIsNamedByItsPrettyNameElseItsHostName) {
  const std::string pretty = prettyHostName(testing::readFile("/etc/machine-info"));
  char host[256] = {};
  // One byte is held back so the zeroed buffer stays terminated even if the name is cut short.
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  ASSERT_NE(host[0], '\0');
  // Which branch applies depends on the machine, so the expected name is worked out from the same
  // two sources.
  EXPECT_EQ(systemWorkspace().computerName(), pretty.empty() ? std::string(host) : pretty);
}

TEST(WorkspaceTest, OpenHandsTheAddressAsOneArgumentWithoutAShell) {
  testing::TempHome home;
  const auto bin = home.root() / "bin";
  std::filesystem::create_directories(bin);
  const auto record = home.root() / "argv.txt";
  // A stand-in opener that writes each argument on a line of its own.
  testing::writeFile(bin / "xdg-open",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + record.string() +
                         "'; done\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
  // A shell would split this address at the semicolon and ampersands and run $(id).
  const auto address = Url::parse("https://app.pindrel.example/connect-app?state=A&device=x;touch%20" +
                                  (home.root() / "pwned").string() + "&q=$(id)");
  ASSERT_TRUE(address);
  ASSERT_TRUE(systemWorkspace().open(*address));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // never started
  // open returns without waiting for the script, so the record may not be there yet.
  while (testing::readFile(record).empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Each argument gets its own line, so one line with the full address means it came as one
  // argument, unchanged.
  EXPECT_EQ(testing::readFile(record), address->text() + "\n");
  EXPECT_FALSE(std::filesystem::exists(home.root() / "pwned"));
}

}  // namespace
}  // namespace pindrel::platform
