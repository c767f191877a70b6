/*
 * Checks how a live file becomes a named copy in the recordings folder, either exported through
 * the FFmpeg exporter or moved there as it is. Each test writes its own input at `live`, makes the
 * call, then judges the result by what is on disk.
 */
#include "recording/local_copy.h"

#include <gtest/gtest.h>

#include "recording/recording_files.h"
#include "support/media_files.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pindrel::testing::makeFragmentedFile;
using pindrel::testing::probeMedia;
using pindrel::testing::readFile;
using pindrel::testing::TempHome;
using pindrel::testing::writeFile;

class LocalCopyTest : public ::testing::Test {
 protected:
  // Declared before `live`, whose initializer reads its root.
  TempHome home;
  fs::path live = home.root() / "live.mp4";
};

TEST_F(LocalCopyTest, ExportCutsToTheLengthAndPutsTheHeaderFirst) {
  ASSERT_TRUE(makeFragmentedFile(live, 14, true));
  LocalCopyResult copy = exportLocalCopy(platform::ffmpegExporter(), live, "2024-03-05 14-07 X",
                                         platform::ExportKind::mp4, 9s);
  ASSERT_EQ(copy.saved, files::recordingsFolder() / "2024-03-05 14-07 X.mp4");
  auto media = probeMedia(*copy.saved);
  // The source is longer than the 9 s asked for, so only a real cut lands between 8.85 and 9.15 s.
  EXPECT_NEAR(media.seconds, 9.0, 0.15);
  EXPECT_EQ(media.videoStreams, 1);
  EXPECT_TRUE(media.decodesCleanly);
  // Laid out for progressive playback: the movie header comes before the samples.
  std::string bytes = readFile(*copy.saved);
  // A missing moov gives npos, the largest value, and so fails here too.
  EXPECT_LT(bytes.find("moov"), bytes.find("mdat"));
  EXPECT_EQ(bytes.find("moof"), std::string::npos);
  // The live file itself is untouched.
  EXPECT_TRUE(fs::exists(live));
}

TEST_F(LocalCopyTest, FailedExportLeavesNoFileAndTakesNoName) {
  writeFile(live, "not a media file");
  LocalCopyResult copy =
      exportLocalCopy(platform::ffmpegExporter(), live, "X", platform::ExportKind::m4a, 5s);
  EXPECT_EQ(copy.saved, std::nullopt);
  EXPECT_FALSE(copy.error.empty());
  // is_empty throws on a missing path, so the folder must exist and hold not even a partial file.
  EXPECT_TRUE(fs::is_empty(files::recordingsFolder()));
}

TEST_F(LocalCopyTest, MoveNeverReplacesAnExistingCopy) {
  fs::create_directories(files::recordingsFolder());
  writeFile(files::recordingsFolder() / "X.mp4", "earlier");
  writeFile(live, "pieces");
  // X.mp4 is taken, so numbering goes on at 2.
  EXPECT_EQ(moveIntoPlace(live, "X", "mp4"), files::recordingsFolder() / "X (2).mp4");
  EXPECT_EQ(readFile(files::recordingsFolder() / "X.mp4"), "earlier");
  EXPECT_EQ(readFile(files::recordingsFolder() / "X (2).mp4"), "pieces");
  EXPECT_EQ(moveIntoPlace(live, "X", "mp4"), std::nullopt);  // gone already
}

}  // namespace
}  // namespace pindrel::recording
