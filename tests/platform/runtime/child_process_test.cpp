/*
 * Starts real processes and checks how ChildProcess ends, waits for and reaps them. startScript
 * returns once the child has created its ready file, so a signal sent by a test arrives after the
 * script's own set-up. Reaping is checked through pidExists, as a zombie still holds its pid.
 */
#include "platform/runtime/child_process.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <thread>

#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Whether any process, zombie included, still holds `pid`.
bool pidExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

class ChildProcessTest : public ::testing::Test {
 protected:
  // Real time: the child is a real process that takes a moment to set itself up (a long one on a
  // loaded machine); the bound only ends the wait for a child that never got that far.
  static bool waitForFile(const fs::path& path) {
    // 6000 rounds of 10 ms, so the wait gives up after about 60 s.
    for (int i = 0; i < 6000 && !fs::exists(path); ++i) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
  }

  // A shell script child that marks when its set-up ran, then sleeps.
  std::optional<ChildProcess> startScript(const std::string& setUp) {
    // The second "sh" becomes $0 and the ready path $1, so the path needs no escaping inside the
    // script text. exec puts sleep in the shell's place under the same pid, and a signal ignored
    // with trap '' stays ignored across it.
    auto child = ChildProcess::start(
        "sh", {"-c", setUp + "; : > \"$1\"; exec sleep 30", "sh", ready.string()});
    EXPECT_TRUE(child);
    EXPECT_TRUE(waitForFile(ready));
    return child;
  }

  // Declared before ready, whose initialiser calls home.root().
  testing::TempHome home;
  fs::path ready = home.root() / "ready";
};

TEST_F(ChildProcessTest, TerminateKillsAChildThatIgnoresSigtermAndReapsIt) {
  auto child = startScript("trap '' TERM");
  const pid_t pid = child->pid();
  // SIGTERM has no effect on this child, so its wait status has to show SIGKILL once the 100 ms
  // have passed.
  child->terminate(100ms);
  EXPECT_FALSE(child->running());
  ASSERT_TRUE(child->waitStatus());
  EXPECT_TRUE(WIFSIGNALED(*child->waitStatus()));
  EXPECT_EQ(WTERMSIG(*child->waitStatus()), SIGKILL);
  EXPECT_FALSE(pidExists(pid)) << "not reaped";
}

TEST_F(ChildProcessTest, TerminateEndsAnOrdinaryChildWithSigtermAlone) {
  auto child = startScript(":");
  child->terminate();
  ASSERT_TRUE(child->waitStatus());
  EXPECT_TRUE(WIFSIGNALED(*child->waitStatus()));
  EXPECT_EQ(WTERMSIG(*child->waitStatus()), SIGTERM);
}

TEST_F(ChildProcessTest, WaitForReturnsAtItsBoundWhileTheChildRunsAndOnceItEnded) {
  auto sleeper = ChildProcess::start("sleep", {"30"});
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->waitFor(50ms));
  EXPECT_TRUE(sleeper->running());

  auto quick = ChildProcess::start("sh", {"-c", "exit 3"});
  ASSERT_TRUE(quick);
  EXPECT_TRUE(quick->waitFor(30s));
  ASSERT_TRUE(quick->waitStatus());
  EXPECT_TRUE(WIFEXITED(*quick->waitStatus()));
  EXPECT_EQ(WEXITSTATUS(*quick->waitStatus()), 3);
  EXPECT_TRUE(quick->waitFor(0s)) << "a reaped child stays ended";
}

TEST_F(ChildProcessTest, ArgumentsReachTheProgramAsTheyStandWithoutAShell) {
  // A shell would split this name at the spaces and the semicolon and run the $(...) part; a file
  // with exactly this name shows that none read it.
  const fs::path odd = home.root() / "a b; touch injected $(touch substituted)";
  auto child = ChildProcess::start("touch", {odd.string()});
  ASSERT_TRUE(child);
  child->wait();
  EXPECT_TRUE(fs::exists(odd));
  EXPECT_FALSE(fs::exists("injected"));
  EXPECT_FALSE(fs::exists("substituted"));
  EXPECT_FALSE(fs::exists(home.root() / "injected"));
}

TEST_F(ChildProcessTest, AProgramThatCannotStartIsAbsentWithItsReason) {
  std::string error;
  EXPECT_FALSE(ChildProcess::start("pindrel-no-such-program", {}, ChildProcess::Output::inherited,
                                   &error));
  EXPECT_EQ(error, "No such file or directory");
}

TEST_F(ChildProcessTest, DestroyingTheHandleEndsAndReapsTheChild) {
  pid_t pid = -1;
  {
    // Ignoring SIGTERM means a polite request from the destructor would not be enough to end this
    // child.
    auto child = startScript("trap '' TERM");
    pid = child->pid();
  }
  EXPECT_FALSE(pidExists(pid));
}

}  // namespace
}  // namespace pindrel::platform
