#include "platform/desktop/process_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "support/fake_proc.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;

using pindrel::testing::FakeProc;

TEST(ProcessIdentityTest, ChainTakesFlatpakThenDesktopFileThenExecutable) {
  FakeProc proc;
  // 10: a Flatpak of a known application, whose inner executable would say otherwise.
  proc.flatpakInfo(10, "[Application]\nname=com.slack.Slack\nruntime=x\n\n[Instance]\nname=other\n");
  proc.exe(10, "/app/bin/something");
  // 11: a Flatpak the alias table does not know stays as it is.
  proc.flatpakInfo(11, "[Runtime]\nname=org.freedesktop.Platform\n[Application]\n name = org.example.Tool \n");
  proc.exe(11, "/app/bin/tool");
  // 12: started from a desktop entry, and the entry names this very process.
  proc.environ(12, {"HOME=/h", "GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/microsoft-edge.desktop",
                    "GIO_LAUNCHED_DESKTOP_FILE_PID=12"});
  proc.exe(12, "/opt/microsoft/msedge/msedge");
  // 13: inherited the desktop entry of its parent terminal: the executable decides.
  proc.environ(13, {"GIO_LAUNCHED_DESKTOP_FILE=/usr/share/applications/org.gnome.Terminal.desktop",
                    "GIO_LAUNCHED_DESKTOP_FILE_PID=5"});
  proc.exe(13, "/opt/zoom/zoom");
  // 14: an executable that was replaced on disk while it runs.
  proc.exe(14, "/usr/lib/firefox-esr/firefox-esr (deleted)");
  // 15: a plain tool.
  proc.exe(15, "/usr/bin/pw-play");
  // 16: no readable executable (a kernel thread, another user's process).
  // 17: an info file without an application section falls back to the executable.
  proc.flatpakInfo(17, "[Runtime]\nname=org.freedesktop.Platform\n");
  proc.exe(17, "/usr/bin/Discord");

  const ProcessIdentity identity(proc.root());
  struct Case {
    int pid;
    const char* expected;
  };
  const Case cases[] = {
      {10, "com.tinyspeck.slackmacgap"}, {11, "org.example.Tool"}, {12, "com.microsoft.edgemac"},
      {13, "us.zoom.xos"},               {14, "org.mozilla.firefox"}, {15, "pw-play"},
      {16, "pid:16"},                    {17, "com.hnc.Discord"},     {0, ""},
      {-1, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity.bundleID(c.pid), c.expected) << c.pid;
  }
  EXPECT_EQ(identity.executablePath(14), fs::path("/usr/lib/firefox-esr/firefox-esr"));
  EXPECT_EQ(identity.applicationID(15), std::nullopt);
}

TEST(ProcessIdentityTest, OtherWebEnginesNeverPassAsApplesEngine) {
  FakeProc proc;
  proc.exe(20, "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/WebKitWebProcess");
  proc.flatpakInfo(21, "[Application]\nname=com.apple.WebKit.GPU\n");
  proc.exe(21, "/app/bin/helper");
  proc.exe(22, "/opt/odd/com.apple.WebKit");

  const ProcessIdentity identity(proc.root());
  EXPECT_EQ(identity.bundleID(20), "WebKitWebProcess");
  EXPECT_EQ(identity.bundleID(21), "helper");
  EXPECT_EQ(identity.bundleID(22), "pid:22");
}

TEST(ProcessIdentityTest, RunningMeansSomeProcessHasTheWholeIdentity) {
  FakeProc proc;
  proc.exe(30, "/opt/google/chrome/chrome");
  proc.exe(31, "/usr/bin/zoom");
  fs::create_directories(proc.root() / "self");  // not a process folder
  fs::create_directories(proc.root() / "99999999999");  // no readable identity

  const ProcessIdentity identity(proc.root());
  EXPECT_TRUE(identity.isRunning("com.google.Chrome"));
  EXPECT_TRUE(identity.isRunning("us.zoom.xos"));
  EXPECT_FALSE(identity.isRunning("com.google"));  // a whole identity, not a prefix
  EXPECT_FALSE(identity.isRunning("com.brave.Browser"));
  proc.remove(30);
  EXPECT_FALSE(identity.isRunning("com.google.Chrome"));
  EXPECT_FALSE(ProcessIdentity(proc.root() / "absent").isRunning("us.zoom.xos"));
}

TEST(ProcessIdentityTest, ReadsTheRealProcessTree) {
  const ProcessIdentity identity;
  const auto exe = identity.executablePath(getpid());
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(identity.bundleID(getpid()), exe->filename().string());
  EXPECT_TRUE(identity.isRunning(exe->filename().string()));
}

}  // namespace
}  // namespace pindrel::platform
