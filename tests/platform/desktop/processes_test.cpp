/*
 * Covers the path test, the search for processes by executable, and the two ways to start a
 * program. The search runs on a made-up process tree in a temporary home, so its result does not
 * depend on what the machine is running. The start tests launch real programs, one waiting for the
 * exit status and the other leaving the program to itself.
 */
#include "platform/desktop/processes.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;

TEST(InsideFolder, ComparesWholeComponents) {
  struct Case {
    const char* path;
    const char* folder;
    bool inside;
  };
  // A folder counts as inside itself, a trailing slash makes no difference and ".." is resolved
  // first. "Pindrel Recorder 2" begins with the folder's text but is another component, so it is
  // outside.
  const Case cases[] = {
      {"/home/u/Applications/Pindrel Recorder/pindrel-recorder", "/home/u/Applications/Pindrel Recorder", true},
      {"/home/u/Applications/Pindrel Recorder", "/home/u/Applications/Pindrel Recorder/", true},
      {"/home/u/Applications/Pindrel Recorder 2/x", "/home/u/Applications/Pindrel Recorder", false},
      {"/home/u/Apps/../Applications/x", "/home/u/Applications", true},
      {"/home/u", "/home/u/Applications", false},
      {"/opt/x", "/", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isInsideFolder(c.path, c.folder), c.inside) << c.path;
}

TEST(ProcessesRunningFrom, FindsOurProcessesByTheirExecutable) {
  testing::TempHome home;
  const fs::path proc = home.root() / "proc";
  const fs::path app = home.root() / "Applications" / "Pindrel Recorder";
  // Imitates /proc: a folder named by the pid with an exe link. The target need not exist, since a
  // link may dangle.
  const auto process = [&](const std::string& pid, const fs::path& exe) {
    fs::create_directories(proc / pid);
    fs::create_symlink(exe, proc / pid / "exe");
  };
  process("101", app / "pindrel-recorder");
  // Linux adds this suffix to the link when the running executable has been removed or replaced,
  // and such a process must still be found.
  process("102", (app / "pindrel-recorder").string() + " (deleted)");
  process("103", home.root() / "elsewhere" / "pindrel-recorder");
  process(std::to_string(::getpid()), app / "pindrel-recorder");  // this process itself
  fs::create_directories(proc / "self");
  fs::create_directories(proc / "104");  // no readable executable
  auto found = processesRunningFrom(app, proc);
  // Folder listings come in no fixed order.
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<pid_t>{101, 102}));
}

TEST(ChildProcesses, RunAndWaitGivesTheExitStatusOrNothing) {
  EXPECT_EQ(runAndWait("sh", {"-c", "exit 3"}), 3);
  EXPECT_EQ(runAndWait("true", {}), 0);
  // A program that cannot be started gives no status at all, which keeps it apart from one that
  // ran and failed.
  EXPECT_EQ(runAndWait("pindrel-no-such-program", {}), std::nullopt);
  // Arguments stay arguments: nothing is read by a shell.
  EXPECT_EQ(runAndWait("test", {"a; exit 7", "=", "a; exit 7"}), 0);
}

TEST(ChildProcesses, StartDetachedRunsTheProgramAndSaysWhenItCannot) {
  testing::TempHome home;
  const fs::path marker = home.root() / "started";
  // With sh -c, the first argument after the script becomes $0, so the shell writes its pid to the
  // marker.
  ASSERT_TRUE(startDetached("/bin/sh", {"-c", "echo $$ > \"$0\"", marker.string()}));
  // Waits up to about 5 s, 500 steps of 10 ms, as the program runs on its own.
  for (int i = 0; i < 500 && testing::readFile(marker).empty(); ++i) ::usleep(10000);
  EXPECT_FALSE(testing::readFile(marker).empty());
  EXPECT_FALSE(startDetached(home.root() / "no-such-program", {}));
}

}  // namespace
}  // namespace pindrel::platform
