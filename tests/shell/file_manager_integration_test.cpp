// Revealing in the file manager through the desktop's real parts: a private session bus with a
// double of org.freedesktop.FileManager1 that records the calls; without it, the opener (a script
// that records its argument list).

#include "platform/desktop/file_manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "support/qt/desktop_session.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;
using Shown = FileManager::Shown;

class FileManagerIntegrationTest : public ::testing::Test {
 protected:
  // Stays first: the paths below are initialised from it, in declaration order.
  pindrel::testing::TempHome home;
  // The spaces and the "#" must be percent-encoded in a file URI, and the opener must still get
  // the name as one plain argument.
  fs::path folder = home.home() / "Pindrel Recordings" / "Weekly sync #3 (2)";
  fs::path opened = home.root() / "opened.txt";
  fs::path opener = home.root() / "fake-xdg-open";

  FileManagerIntegrationTest() {
    fs::create_directories(folder);
    // Writes one "arg=" line per argument into a .part file and then renames it, so once the final
    // file exists its content is complete. The closing "true" lets the group end in success, which
    // the mv after && needs.
    pindrel::testing::writeFile(
        opener, "#!/bin/sh\n{ for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done; "
                "true; } > '" + opened.string() + ".part' && mv '" + opened.string() + ".part' '" +
                    opened.string() + "'\n");
    ::chmod(opener.c_str(), 0755);
  }

  // Asks and waits for the answer.
  static Shown show(FileManager& fileManager, bool item, const fs::path& path, std::string id) {
    // The callback holds a reference to this local promise. That works because get() below blocks
    // until the answer is set; a second answer would make set_value throw.
    std::promise<Shown> answer;
    auto done = [&answer](Shown shown) { answer.set_value(shown); };
    if (item) {
      fileManager.showItem(path, std::move(id), done);
    } else {
      fileManager.showFolder(path, std::move(id), done);
    }
    // Waits without a time limit, so a request that never calls back hangs the test instead of
    // failing it.
    return answer.get_future().get();
  }

  // The opener's whole list: the script moves it into place once written. The bound only ends
  // the wait for an opener that was never started.
  std::string openerSaw() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls for the renamed file, since the opener runs as a process of its own and Shown::opener
    // does not tell that it has finished.
    while (!fs::exists(opened) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pindrel::testing::readFile(opened);
  }
};

TEST_F(FileManagerIntegrationTest, TheFileManagerIsAskedOverTheSessionBus) {
  pindrel::testing::DesktopSession session(home, {.notifications = false, .watcher = false});
  DesktopFileManager fileManager(opener.string());
  const fs::path file = folder / "Weekly sync.mp4";
  EXPECT_EQ(show(fileManager, false, folder, "pindrel-1_TIME7"), Shown::fileManager);
  EXPECT_EQ(show(fileManager, true, file, ""), Shown::fileManager);
  // The calls are compared in order: the folder request becomes ShowFolders with the startup id
  // passed on, the file request ShowItems with an empty id.
  EXPECT_EQ(session.fileManagerCalls(),
            nlohmann::json::parse(R"([
              {"method": "ShowFolders", "startup": "pindrel-1_TIME7",
               "uris": [")" + fileUri(folder) + R"("]},
              {"method": "ShowItems", "startup": "",
               "uris": [")" + fileUri(file) + R"("]}])"));
  // The expected calls above are built with fileUri() itself and would not reveal a wrong
  // encoding, so one encoded name is spelled out here.
  EXPECT_NE(fileUri(folder).find("Weekly%20sync%20%233%20(2)"), std::string::npos) << fileUri(folder);
  EXPECT_FALSE(fs::exists(opened));
}

TEST_F(FileManagerIntegrationTest, WithoutAFileManagerTheOpenerGetsTheFolder) {
  pindrel::testing::DesktopSession session(
      home, {.notifications = false, .watcher = false, .fileManager = false});
  DesktopFileManager fileManager(opener.string());
  // A file is asked for, but the opener gets its parent folder as the single argument.
  EXPECT_EQ(show(fileManager, true, folder / "Weekly sync.mp4", "pindrel-2_TIME9"), Shown::opener);
  EXPECT_EQ(openerSaw(), "arg=" + folder.string() + "\n");
}

TEST_F(FileManagerIntegrationTest, WithoutASessionBusTheOpenerGetsTheFolder) {
  // Points the session bus at a socket path that nobody creates, so connecting fails. It stays in
  // force for both managers below.
  pindrel::testing::ScopedEnv noBus("DBUS_SESSION_BUS_ADDRESS",
                                    "unix:path=" + (home.root() / "no-bus").string());
  DesktopFileManager fileManager(opener.string());
  EXPECT_EQ(show(fileManager, false, folder, ""), Shown::opener);
  EXPECT_EQ(openerSaw(), "arg=" + folder.string() + "\n");
  DesktopFileManager missingOpener((home.root() / "no-such-opener").string());
  // With neither a bus nor an opener program to start, the answer is failed.
  EXPECT_EQ(show(missingOpener, false, folder, ""), Shown::failed);
}

}  // namespace
}  // namespace pindrel::platform
