/*
 * Checks how a recording that was interrupted, or whose upload failed, is turned into a playable
 * copy, and which files may be deleted on the way. The tests lay out a track folder with a live
 * file and marker files, start a Rebuilder, let virtual time run until idle, then look at the
 * recordings folder, the summary and the log. Some run the real ffmpeg exporter on generated
 * media; others use a scripted one to force a failure or to hold an export open. The live file
 * goes once its copy is saved and stays when the export fails.
 */
#include "recording/rebuild.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <nlohmann/json.hpp>

#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "recording/file_name.h"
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

// An exporter whose answers the test sets; it can hold an export until released.
class ScriptedExporter final : public platform::MediaExporter {
 public:
  platform::MediaInfo info{true, 0, 10s};
  platform::ExportResult result{true, {}};
  // Set it before the exporter is handed to a rebuild. After that it changes through release(),
  // under the lock that the waiting export reads it with.
  bool hold = false;

  platform::MediaInfo inspect(const fs::path&) override { return info; }
  platform::ExportResult exportCopy(const fs::path&, const fs::path& destination,
                                    platform::ExportKind, std::optional<platform::Duration>) override {
    std::unique_lock guard(lock_);
    ++exports_;
    started_.notify_all();
    released_.wait(guard, [&] { return !hold; });
    // The destination is written even when the scripted result is a failure, so a failing case
    // leaves a partial file that the Rebuilder has to remove.
    writeFile(destination, "partial");
    return result;
  }
  void waitUntilStarted() {
    std::unique_lock guard(lock_);
    // The count never goes down, so a call that comes after the export has begun returns at once
    // instead of missing the notification.
    started_.wait(guard, [&] { return exports_ > 0; });
  }
  void release() {
    std::lock_guard guard(lock_);
    hold = false;
    released_.notify_all();
  }
  int exports() {
    std::lock_guard guard(lock_);
    return exports_;
  }

 private:
  std::mutex lock_;
  std::condition_variable started_, released_;
  int exports_ = 0;
};

class RebuildTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;
  TempHome home;
  // Takes its path from `home` and its time from `time`, so it has to be declared after both.
  Log log{home.stateHome() / "recorder.log", time.clock()};

  fs::path makeFolder(const std::string& name) {
    fs::path dir = files::tracksFolder() / name;
    fs::create_directories(dir);
    return dir;
  }
  std::string logText() {
    // Lines still waiting to be written would be missing from the file, so they are flushed before
    // it is read.
    log.flush();
    return readFile(log.path());
  }
  // Runs a recover to its end and returns what its completion got.
  std::optional<fs::path> recoverNow(Rebuilder& rebuilder, const fs::path& dir) {
    // The outer optional says whether the completion ran at all, the inner one what it was given.
    // A completion called with nothing leaves an engaged outer value around an empty inner one.
    std::optional<std::optional<fs::path>> got;
    rebuilder.recover(dir, [&](std::optional<fs::path> saved) { got = saved; });
    time.runUntilIdle();
    EXPECT_TRUE(got.has_value());
    return got.value_or(std::nullopt);
  }
  nlohmann::json info(const fs::path& dir) { return nlohmann::json::parse(readFile(dir / files::kInfo)); }
};

TEST(LeftoverRuleTest, OnlyEmptyOrTemporaryRegularFilesOfTheFolderGo) {
  struct Case {
    const char* entry;
    bool regular;
    std::optional<std::uintmax_t> size;
    bool deleted;
  };
  // A name belongs to the folder "N" when it starts with "N." as a whole: "N (2).mp4", "Nx.mp4"
  // and a bare "N" do not, however empty they are. Among those that do, a regular file goes if its
  // size is 0 or its name carries the ".sb-" mark, which outweighs the 5000 bytes it holds.
  const Case cases[] = {
      {"N.mp4", true, 0, true},
      {"N.mp4.sb-1234", true, 5000, true},
      {"N.mp4", true, 5000, false},
      {"N.mp4", true, std::nullopt, false},  // size unreadable: left alone
      {"N.sb-", false, 0, false},            // a folder or a link is never deleted
      {"N (2).mp4", true, 0, false},         // another recording's copy
      {"Nx.mp4", true, 0, false},
      {"N", true, 0, false},
      {"M.mp4.sb-1", true, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLeftoverToDelete(c.entry, "N", c.regular, c.size), c.deleted) << c.entry;
  }
}

TEST_F(RebuildTest, UnfinishedFoldersHoldALiveFileAndNoSummary) {
  EXPECT_TRUE(Rebuilder::unfinishedDirs().empty());  // no ".tracks" yet
  writeFile(makeFolder("a") / files::kLiveFile, "x");
  fs::path done = makeFolder("b");
  writeFile(done / files::kLiveFile, "x");
  writeFile(done / files::kInfo, "{}");
  makeFolder("c");  // no live file
  writeFile(files::tracksFolder() / "d", "a file, not a folder");
  // "b" drops out because it has a summary, "c" because it has no live file, and "d" because it is
  // not a folder.
  EXPECT_EQ(Rebuilder::unfinishedDirs(), std::vector<fs::path>{files::tracksFolder() / "a"});
}

TEST_F(RebuildTest, VideoLiveFileBecomesAPlayableCopyNamedAfterTheFolder) {
  fs::path dir = makeFolder("2024-03-05 14-07 Sync (2)");
  ASSERT_TRUE(makeFragmentedFile(dir / files::kLiveFile, 12.9, true));
  writeFile(dir / files::kNoLocalCopy, "");
  Rebuilder rebuilder(time, log, platform::ffmpegExporter());
  std::optional<fs::path> saved = recoverNow(rebuilder, dir);
  fs::path expected = files::recordingsFolder() / "2024-03-05 14-07 Sync (2).mp4";
  ASSERT_EQ(saved, expected);
  auto media = probeMedia(expected);
  EXPECT_EQ(media.videoStreams, 1);
  EXPECT_EQ(media.audioStreams, 1);
  EXPECT_NEAR(media.seconds, 12.9, 0.2);
  EXPECT_TRUE(media.decodesCleanly);
  EXPECT_FALSE(fs::exists(dir / files::kLiveFile));
  EXPECT_FALSE(fs::exists(dir / files::kNoLocalCopy));
  nlohmann::json summary = info(dir);
  // Whole seconds, rounded down: 12.9 s of media is noted as 12, and the log line below shows the
  // same number.
  EXPECT_EQ(summary["seconds"], 12);
  EXPECT_EQ(summary["title"], "2024-03-05 14-07 Sync (2)");
  EXPECT_EQ(summary["video"], true);
  // 1,700,000,000 seconds after the Unix epoch. An exact value can be expected because the
  // Rebuilder takes its time from the virtual runtime, not from the computer's clock.
  EXPECT_EQ(summary["recoveredAt"], "2023-11-14T22:13:20Z");
  std::string log = logText();
  EXPECT_NE(log.find("Found an interrupted recording: 2024-03-05 14-07 Sync (2) — rebuilding the file"),
            std::string::npos);
  EXPECT_NE(log.find("Interrupted recording saved on this computer: " + expected.string() + " (12 s)"),
            std::string::npos);
  EXPECT_TRUE(Rebuilder::unfinishedDirs().empty());
}

TEST_F(RebuildTest, SoundOnlyLiveFileBecomesAnM4a) {
  fs::path dir = makeFolder("S");
  ASSERT_TRUE(makeFragmentedFile(dir / files::kLiveFile, 7, false));
  Rebuilder rebuilder(time, log, platform::ffmpegExporter());
  std::optional<fs::path> saved = recoverNow(rebuilder, dir);
  ASSERT_EQ(saved, files::recordingsFolder() / "S.m4a");
  auto media = probeMedia(*saved);
  EXPECT_EQ(media.majorBrand, "M4A ");
  EXPECT_EQ(media.videoStreams, 0);
  EXPECT_TRUE(media.decodesCleanly);
  EXPECT_EQ(info(dir)["video"], false);
}

TEST_F(RebuildTest, FolderNamedNearTheFileNameLimitIsRebuiltUnderAShortenedName) {
  // 17 bytes of date and 236 of title: a folder name of 253 bytes, which a copy's extension and
  // the export's temporary name would push past the limit.
  std::string name = "2024-03-05 14-07 " + std::string(236, 'x');
  fs::path dir = makeFolder(name);
  ASSERT_TRUE(makeFragmentedFile(dir / files::kLiveFile, 3, false));
  Rebuilder rebuilder(time, log, platform::ffmpegExporter());
  std::optional<fs::path> saved = recoverNow(rebuilder, dir);
  // The name is plain ASCII, so cutting it by bytes cannot split a character. The full 253 bytes
  // with ".m4a" would make 257, over the usual limit of 255. The cut applies to the copy alone:
  // the title in the summary keeps the whole folder name.
  std::string shortened = name.substr(0, kMaxBaseNameBytes);
  ASSERT_EQ(saved, files::recordingsFolder() / (shortened + ".m4a")) << logText();
  EXPECT_TRUE(probeMedia(*saved).decodesCleanly);
  EXPECT_EQ(info(dir)["title"], name);
  EXPECT_FALSE(fs::exists(dir / files::kLiveFile));
}

TEST_F(RebuildTest, LiveFileCutInTheMiddleOfAPieceKeepsItsWholePieces) {
  fs::path dir = makeFolder("Cut");
  fs::path live = dir / files::kLiveFile;
  ASSERT_TRUE(makeFragmentedFile(live, 20, true));
  // Four fifths of the bytes hold roughly 16 of the 20 seconds. The bound of 12 below leaves room
  // for the torn last piece, which is dropped, and for bytes that are not spread evenly over time.
  fs::resize_file(live, fs::file_size(live) * 4 / 5);
  Rebuilder rebuilder(time, log, platform::ffmpegExporter());
  std::optional<fs::path> saved = recoverNow(rebuilder, dir);
  ASSERT_TRUE(saved);
  auto media = probeMedia(*saved);
  EXPECT_GE(media.seconds, 12.0);
  EXPECT_TRUE(media.decodesCleanly);
}

TEST_F(RebuildTest, LeftoversGoFirstButFilledCopiesFoldersAndLinksStay) {
  fs::path dir = makeFolder("N");
  ASSERT_TRUE(makeFragmentedFile(dir / files::kLiveFile, 3, false));
  fs::path rec = files::recordingsFolder();
  // This empty file holds the very name that the new copy should get. The copy ends up as "N.m4a"
  // and not "N (2).m4a" because leftovers are deleted before a free name is looked for.
  writeFile(rec / "N.m4a", "");
  writeFile(rec / "N.m4a.sb-77", "half an export");
  writeFile(rec / "N.mp4", "an earlier copy");
  fs::create_directories(rec / "N.folder");
  // The link and the folder above both have names that start with "N.", so it is their kind, not
  // their name, that keeps them from being deleted.
  fs::create_symlink(rec / "N.mp4", rec / "N.link");
  Rebuilder rebuilder(time, log, platform::ffmpegExporter());
  EXPECT_EQ(recoverNow(rebuilder, dir), rec / "N.m4a");
  EXPECT_FALSE(fs::exists(rec / "N.m4a.sb-77"));
  EXPECT_EQ(readFile(rec / "N.mp4"), "an earlier copy");
  EXPECT_TRUE(fs::is_directory(rec / "N.folder"));
  EXPECT_TRUE(fs::is_symlink(rec / "N.link"));
}

TEST_F(RebuildTest, NothingToRebuildOrAFailedExportKeepsTheLiveFile) {
  struct Case {
    platform::MediaInfo info;
    platform::ExportResult result;
    int seconds;
    const char* logged;
  };
  // The first case has nothing playable and gives 0 seconds. The other two can be read but fail to
  // export: 9500 ms becomes 9 in the summary, and an empty error text is logged as "unknown".
  const Case cases[] = {
      {{false, 0, 0s}, {true, {}}, 0, "Interrupted recording: nothing to rebuild"},
      {{true, 1, 9500ms}, {false, "disk full"}, 9, "Rebuild failed: disk full"},
      {{true, 1, 9500ms}, {false, ""}, 9, "Rebuild failed: unknown"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A new folder for each case, F1 to F3, since the live file and the summary of the case before
    // stay where they are.
    fs::path dir = makeFolder("F" + std::to_string(++n));
    writeFile(dir / files::kLiveFile, "pieces");
    writeFile(dir / files::kNoLocalCopy, "");
    ScriptedExporter exporter;
    exporter.info = c.info;
    exporter.result = c.result;
    Rebuilder rebuilder(time, log, exporter);
    EXPECT_EQ(recoverNow(rebuilder, dir), std::nullopt);
    EXPECT_EQ(readFile(dir / files::kLiveFile), "pieces");
    // The marker goes although no copy was saved, and a summary is written as well. The pieces
    // themselves stay in the live file.
    EXPECT_FALSE(fs::exists(dir / files::kNoLocalCopy));
    EXPECT_EQ(info(dir)["seconds"], c.seconds);
    EXPECT_NE(logText().find(c.logged), std::string::npos) << c.logged;
  }
  // A failed export leaves no partial file behind.
  for (const auto& entry : fs::directory_iterator(files::recordingsFolder())) {
    // The one entry expected here is the ".tracks" folder, which lies inside the recordings
    // folder.
    EXPECT_TRUE(entry.is_directory()) << entry.path();
  }
}

TEST_F(RebuildTest, AfterUploadActsOnlyOnFoldersWithoutALocalCopy) {
  ScriptedExporter exporter;
  Rebuilder rebuilder(time, log, exporter);
  fs::path kept = makeFolder("kept");
  writeFile(kept / files::kLiveFile, "x");
  // This folder has no kNoLocalCopy marker, so neither a successful nor a failed upload may touch
  // it: no deletion and no export.
  rebuilder.afterUpload(kept, true);
  rebuilder.afterUpload(kept, false);
  time.runUntilIdle();
  EXPECT_TRUE(fs::exists(kept / files::kLiveFile));
  EXPECT_EQ(exporter.exports(), 0);

  fs::path sent = makeFolder("sent");
  writeFile(sent / files::kNoLocalCopy, "");
  writeFile(sent / "upload" / "00000001.m4s", "");
  rebuilder.afterUpload(sent, true);
  // Checked without running virtual time first: after a successful upload the folder is gone by
  // the time afterUpload() returns.
  EXPECT_FALSE(fs::exists(sent));
  EXPECT_NE(logText().find("Pindrel has the whole recording — removed the pieces from this computer"),
            std::string::npos);
}

TEST_F(RebuildTest, FailedUploadIsRebuiltAndKeepsTheFinishingSummary) {
  fs::path dir = makeFolder("2024-03-05 14-07 Call");
  ASSERT_TRUE(makeFragmentedFile(dir / files::kLiveFile, 4, false));
  writeFile(dir / files::kNoLocalCopy, "");
  writeFile(dir / files::kInfo, "{\"stopReason\": \"user\"}\n");
  Rebuilder rebuilder(time, log, platform::ffmpegExporter());
  rebuilder.afterUpload(dir, false);
  time.runUntilIdle();
  EXPECT_TRUE(fs::exists(files::recordingsFolder() / "2024-03-05 14-07 Call.m4a"));
  EXPECT_FALSE(fs::exists(dir / files::kNoLocalCopy));
  EXPECT_FALSE(fs::exists(dir / files::kLiveFile));
  // Compared byte for byte, so a summary that was parsed and written again, or given fields of the
  // rebuild, would fail here.
  EXPECT_EQ(readFile(dir / files::kInfo), "{\"stopReason\": \"user\"}\n");
  EXPECT_NE(logText().find("Upload did not complete — saving the recording on this computer"),
            std::string::npos);
  // Without a live file there is nothing to save.
  fs::path empty = makeFolder("empty");
  writeFile(empty / files::kNoLocalCopy, "");
  rebuilder.afterUpload(empty, false);
  time.runUntilIdle();
  // The marker stays because no rebuild was started for this folder.
  EXPECT_TRUE(fs::exists(empty / files::kNoLocalCopy));
}

TEST_F(RebuildTest, OneRebuildPerFolderAndNoDeletionWhileItRuns) {
  fs::path dir = makeFolder("R");
  writeFile(dir / files::kLiveFile, "x");
  writeFile(dir / files::kNoLocalCopy, "");
  ScriptedExporter exporter;
  exporter.hold = true;
  Rebuilder rebuilder(time, log, exporter);
  // A second Rebuilder on the same folder: the note of which folders are being rebuilt has to be
  // shared by all instances, since one kept in each object would let both export.
  Rebuilder other(time, log, exporter);
  std::optional<fs::path> first;
  std::optional<std::optional<fs::path>> second;
  rebuilder.recover(dir, [&](std::optional<fs::path> saved) { first = saved; });
  // Makes sure the export is under way, and held, before the calls below try to get past it. The
  // export must run on another thread, or this one would never get here to release it.
  exporter.waitUntilStarted();
  other.recover(dir, [&](std::optional<fs::path> saved) { second = saved; });
  rebuilder.afterUpload(dir, false);  // the finished-upload hook meets the launch rebuild
  rebuilder.afterUpload(dir, true);   // and a success may not delete under it
  // The refusal is a result, not a wait: the call returns false while the export is still held,
  // and the folder stays.
  EXPECT_FALSE(Rebuilder::removeFolderUnlessRebuilding(dir));
  EXPECT_TRUE(fs::exists(dir / files::kLiveFile));
  exporter.release();
  time.runUntilIdle();
  EXPECT_EQ(exporter.exports(), 1);
  EXPECT_EQ(first, files::recordingsFolder() / "R.m4a");
  ASSERT_TRUE(second.has_value());
  // The refused call still gets its completion, with nothing in it, so whoever waits for it is not
  // left hanging.
  EXPECT_EQ(*second, std::nullopt);
  EXPECT_TRUE(fs::exists(dir / files::kInfo));
  // With the rebuild over, the same call now deletes the folder and says so.
  EXPECT_TRUE(Rebuilder::removeFolderUnlessRebuilding(dir));
  EXPECT_FALSE(fs::exists(dir));
}

}  // namespace
}  // namespace pindrel::recording
