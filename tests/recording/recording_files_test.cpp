/*
 * Checks where recordings are kept on disk, how a free folder or file name is found, and how a
 * summary is written. Paths are resolved against a temporary home that the fixture sets up, so the
 * user's own folder is not touched. Names that are taken get a number, starting at 2, and whatever
 * holds the name counts, be it a folder, a file or a link.
 */
#include "recording/recording_files.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using pindrel::testing::readFile;
using pindrel::testing::TempHome;
using pindrel::testing::writeFile;

class RecordingFilesTest : public ::testing::Test {
 protected:
  // Must exist before a test asks for a path, because the folders are looked up under this home.
  TempHome home;
};

TEST_F(RecordingFilesTest, FoldersLiveInTheHomeFolder) {
  EXPECT_EQ(files::recordingsFolder(), home.home() / "Pindrel Recordings");
  EXPECT_EQ(files::tracksFolder(), home.home() / "Pindrel Recordings" / ".tracks");
}

TEST_F(RecordingFilesTest, SameBaseTwiceGetsTheNextNumber) {
  fs::path first = files::createRecordingFolder("2024-03-05 14-07 Sync");
  fs::path second = files::createRecordingFolder("2024-03-05 14-07 Sync");
  fs::path third = files::createRecordingFolder("2024-03-05 14-07 Sync");
  EXPECT_EQ(first, files::tracksFolder() / "2024-03-05 14-07 Sync");
  EXPECT_EQ(second, files::tracksFolder() / "2024-03-05 14-07 Sync (2)");
  EXPECT_EQ(third, files::tracksFolder() / "2024-03-05 14-07 Sync (3)");
  EXPECT_TRUE(fs::is_directory(third));
  // A file in the way counts as taken too.
  writeFile(files::tracksFolder() / "B", "");
  EXPECT_EQ(files::createRecordingFolder("B"), files::tracksFolder() / "B (2)");
}

TEST_F(RecordingFilesTest, FolderThatCannotBeMadeThrows) {
  fs::create_directories(files::recordingsFolder());
  // A plain file now stands where the parent of all recording folders should be, so trying further
  // numbers could not help and the error has to come out.
  writeFile(files::tracksFolder(), "a file where the folder belongs");
  EXPECT_THROW(files::createRecordingFolder("X"), fs::filesystem_error);
}

TEST_F(RecordingFilesTest, UniqueUrlSkipsTakenNamesOfTheSameExtension) {
  fs::create_directories(files::recordingsFolder());
  writeFile(files::recordingsFolder() / "X.mp4", "1");
  writeFile(files::recordingsFolder() / "X (2).mp4", "2");
  writeFile(files::recordingsFolder() / "X.m4a", "3");
  // "X.mp4" and "X (2).mp4" are taken, which leaves 3. For "m4a" just the bare name is taken, so
  // the next line gets 2.
  EXPECT_EQ(files::uniqueURL("X", "mp4"), files::recordingsFolder() / "X (3).mp4");
  EXPECT_EQ(files::uniqueURL("X", "m4a"), files::recordingsFolder() / "X (2).m4a");
  EXPECT_EQ(files::uniqueURL("Y", "m4a"), files::recordingsFolder() / "Y.m4a");
  // A dangling link holds its name as well.
  fs::create_symlink(home.root() / "nowhere", files::recordingsFolder() / "Y.mp4");
  // A check that follows links would find nothing behind this one and hand out a name that is in
  // use.
  EXPECT_EQ(files::uniqueURL("Y", "mp4"), files::recordingsFolder() / "Y (2).mp4");
}

TEST_F(RecordingFilesTest, SummaryFileIsReplacedWholeAndAFailureIsLogged) {
  Log log(home.stateHome() / "recorder.log", platform::systemClock());
  fs::path file = home.root() / "info.json";
  writeFile(file, "old");
  EXPECT_TRUE(files::writeSummaryFile(log, file, "new content"));
  EXPECT_EQ(readFile(file), "new content");
  int entries = 0;
  for (const auto& entry : fs::directory_iterator(home.root())) {
    // Adds 1 for a name with ".tmp" in it, so a temporary file left behind next to info.json shows
    // up in the count.
    entries += entry.path().filename().string().find(".tmp") != std::string::npos;
  }
  EXPECT_EQ(entries, 0);
  // The folder does not exist, and the failure comes back as false with a log line that gives the
  // reason, not as an exception.
  EXPECT_FALSE(files::writeSummaryFile(log, home.root() / "missing" / "info.json", "x"));
  log.flush();
  EXPECT_NE(readFile(log.path()).find("  Could not write info.json in " +
                                      (home.root() / "missing").string() +
                                      ": No such file or directory\n"),
            std::string::npos);
  EXPECT_EQ(files::readWholeFile(file), "new content");
  EXPECT_EQ(files::readWholeFile(home.root() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace pindrel::recording
