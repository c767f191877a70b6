// The tab reader against a real browser: the distribution's Chromium, windowed under a private X
// server with a private profile in Google Chrome's place, writes its session file as it does for
// a user; the reader reads it back. The network is closed, so a meeting address does not load,
// but its tab and address still go into the session file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/desktop/browser_tabs.h"
#include "support/run_process.h"
#include "support/temp_home.h"
#include "support/xvfb.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChromium = "/usr/bin/chromium";
constexpr const char* kXdotool = "/usr/bin/xdotool";
constexpr const char* kMeeting = "https://meet.google.com/abc-defg-hij";
// The browser rewrites its session file within about 3 s of a change; starting it on a loaded
// machine takes longer.
constexpr auto kWait = 60s;

// The browser in its own process group, ended with everything it started.
class Chromium {
 public:
  Chromium(const std::string& display, const fs::path& userDataDir,
           const std::vector<std::string>& addresses) {
    std::vector<std::string> args = {kChromium};
    if (::geteuid() == 0) args.push_back("--no-sandbox");  // root cannot use its sandbox
    for (const char* flag : {"--no-first-run", "--no-default-browser-check",
                             "--disable-background-networking", "--disable-component-update",
                             "--disable-sync", "--password-store=basic", "--disable-gpu"}) {
      args.push_back(flag);
    }
    args.push_back("--user-data-dir=" + userDataDir.string());
    args.insert(args.end(), addresses.begin(), addresses.end());
    pindrel::testing::CommandLine line(kChromium, std::vector<std::string>(args.begin() + 1, args.end()),
                                       {{"DISPLAY", display}});
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    const int rc = posix_spawn(&pid_, kChromium, &actions, &attributes, line.argv(), line.envp());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) pid_ = -1;
  }
  ~Chromium() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 50 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(100ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Chromium(const Chromium&) = delete;
  Chromium& operator=(const Chromium&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

class BrowserTabsIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "chromium is not installed";
  }

  pindrel::testing::TempHome home;
  pindrel::testing::Xvfb xvfb;
  SessionFileTabReader reader{home.configHome()};
  fs::path userDataDir = home.configHome() / "google-chrome";

  std::string lines() {
    auto listing = reader.tabLines("chrome", "Google Chrome");
    if (auto* tabs = std::get_if<TabLines>(&listing)) return tabs->text;
    return "unreadable: " + std::get<TabsUnreadable>(listing).reason;
  }
  // Polls the reader until `done` holds of its answer, at most kWait; the last answer.
  std::string waitFor(const std::function<bool(const std::string&)>& done) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    std::string last = lines();
    while (!done(last) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
      last = lines();
    }
    return last;
  }
  static bool hasTab(const std::string& text, const std::string& address) {
    return text.starts_with(address + "\t") || text.find("\n" + address + "\t") != std::string::npos;
  }
};

TEST_F(BrowserTabsIntegrationTest, AMeetingTabOpenedInTheBrowserIsReadBack) {
  Chromium browser(xvfb.display(), userDataDir, {kMeeting, "about:blank"});
  ASSERT_TRUE(browser.started());
  const std::string text = waitFor([](const std::string& t) {
    return hasTab(t, kMeeting) && hasTab(t, "about:blank");
  });
  EXPECT_TRUE(hasTab(text, kMeeting)) << text;
  EXPECT_TRUE(hasTab(text, "about:blank")) << text;
  EXPECT_TRUE(fs::exists(userDataDir / "Default" / "Sessions")) << text;
}

TEST_F(BrowserTabsIntegrationTest, AClosedMeetingTabIsGoneFromTheList) {
  Chromium browser(xvfb.display(), userDataDir, {kMeeting, "about:blank"});
  ASSERT_TRUE(browser.started());
  std::string text = waitFor([](const std::string& t) {
    return hasTab(t, kMeeting) && hasTab(t, "about:blank");
  });
  ASSERT_TRUE(hasTab(text, kMeeting)) << text;

  // The first address is the selected tab: give the browser's window the focus and close it.
  const std::string display = xvfb.display();
  const auto closed = pindrel::testing::runProcess(
      "/usr/bin/timeout",
      {"30", kXdotool, "search", "--sync", "--onlyvisible", "--class", "chromium", "windowfocus", "--sync", "key",
       "--clearmodifiers", "ctrl+w"},
      {{"DISPLAY", display}});
  ASSERT_EQ(closed.exitStatus, 0) << closed.err;
  text = waitFor([](const std::string& t) { return !hasTab(t, kMeeting) && hasTab(t, "about:blank"); });
  EXPECT_FALSE(hasTab(text, kMeeting)) << text;
  EXPECT_TRUE(hasTab(text, "about:blank")) << text;
}

}  // namespace
}  // namespace pindrel::platform
