#include "platform/media/media_export.h"
#include "platform/media/fragment_claims.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/media_files.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pindrel::testing::makeFragmentedFile;
using pindrel::testing::probeMedia;
using pindrel::testing::readFile;
using pindrel::testing::runProcess;
using pindrel::testing::writeFile;

class MediaExportTest : public ::testing::Test {
 protected:
  pindrel::testing::TempHome home;
  fs::path live = home.root() / "live.mp4";
  fs::path copy = home.root() / "copy.m4a";

  // A 13 s sound-only live file (three fragments) with the given top bytes written into the
  // decode times of the fragments, as one flipped byte on the disk would.
  void damagedLiveFile(const std::vector<std::pair<int, std::uint8_t>>& topByteOfFragment) {
    ASSERT_TRUE(makeFragmentedFile(live, 13, false));
    std::string bytes = readFile(live);
    std::vector<std::size_t> decodeTimes;  // offsets of each fragment's 64-bit decode time
    for (std::size_t at = bytes.find("tfdt"); at != std::string::npos; at = bytes.find("tfdt", at + 4)) {
      ASSERT_EQ(bytes[at + 4], 1) << "a 64-bit decode time";
      decodeTimes.push_back(at + 8);
    }
    ASSERT_EQ(decodeTimes.size(), 3u);
    for (auto [fragment, top] : topByteOfFragment) {
      bytes[decodeTimes[static_cast<std::size_t>(fragment)]] = static_cast<char>(top);
    }
    writeFile(live, bytes);
  }

  // The same live file with the sample count of its first run (and perhaps its flags) replaced,
  // as damage on the disk would leave it. Returns the file's size.
  std::size_t liveFileWithFirstRun(std::uint32_t count, std::optional<std::uint32_t> flags = {}) {
    EXPECT_TRUE(makeFragmentedFile(live, 13, false));
    std::string bytes = readFile(live);
    const std::size_t run = bytes.find("trun");
    EXPECT_NE(run, std::string::npos);
    const auto put = [&](std::size_t at, std::uint32_t value, int width) {
      for (int i = 0; i < width; ++i) {
        bytes[at + static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * (width - 1 - i)));
      }
    };
    if (flags) put(run + 5, *flags, 3);
    put(run + 8, count, 4);
    writeFile(live, bytes);
    return bytes.size();
  }
};

TEST_F(MediaExportTest, ARunClaimingMoreSamplesThanTheFileHoldsIsRefusedBeforeFfmpegReadsIt) {
  const std::size_t size = liveFileWithFirstRun(47);
  struct Case {
    const char* what;
    std::uint32_t count;
    std::optional<std::uint32_t> flags;  // as written: data offset and a size per sample
    bool refused;
  };
  const Case cases[] = {
      {"as written", 47, {}, false},
      {"four bytes a sample, just fits the file", static_cast<std::uint32_t>(size / 4), {}, false},
      {"four bytes a sample, one more than the file holds", static_cast<std::uint32_t>(size / 4 + 1), {}, true},
      // This count made FFmpeg ask for about 2.8 GB of index for a 4 KB file.
      {"a damaged count", 0x05555555, {}, true},
      {"no field per sample: a byte of data each, within the file", static_cast<std::uint32_t>(size), 0x000001, false},
      {"no field per sample, more samples than bytes", static_cast<std::uint32_t>(size + 1), 0x000001, true},
      {"four fields per sample", static_cast<std::uint32_t>(size / 16 + 1), 0x000f01, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    liveFileWithFirstRun(c.count, c.flags);
    EXPECT_EQ(overclaimingFragment(live).has_value(), c.refused);
    if (!c.refused) continue;
    EXPECT_FALSE(ffmpegExporter().inspect(live).readable);
    const ExportResult result = ffmpegExporter().exportCopy(live, copy, ExportKind::m4a, std::nullopt);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.error, "live.mp4 is damaged: a fragment claims more samples than the file holds");
  }
  liveFileWithFirstRun(47);
  EXPECT_TRUE(ffmpegExporter().inspect(live).readable);
  // Cut short in the middle of the run's entries: its honest count still fits.
  std::string bytes = readFile(live);
  writeFile(live, bytes.substr(0, bytes.find("trun") + 40));
  EXPECT_FALSE(overclaimingFragment(live));
  EXPECT_FALSE(overclaimingFragment(home.root() / "missing.mp4"));
}

TEST_F(MediaExportTest, ContentThatIsNotMpeg4IsRefusedEvenWhenItGainsAStreamPartway) {
  // MPEG-TS: first sound alone, then sound and pictures, under the live file's name.
  fs::path first = home.root() / "a.ts";
  fs::path second = home.root() / "b.ts";
  ASSERT_EQ(runProcess("/usr/bin/ffmpeg",
                       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=2", "-c:a", "aac", "-f",
                        "mpegts", "-y", first.string()})
                .exitStatus,
            0);
  ASSERT_EQ(runProcess("/usr/bin/ffmpeg",
                       {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                        "testsrc=size=160x120:rate=10:duration=2", "-f", "lavfi", "-i",
                        "sine=frequency=440:sample_rate=48000:duration=2", "-c:v", "libx264",
                        "-c:a", "aac", "-streamid", "0:300", "-streamid", "1:301", "-f", "mpegts",
                        "-y", second.string()})
                .exitStatus,
            0);
  writeFile(live, readFile(first) + readFile(second));

  MediaExporter& exporter = ffmpegExporter();
  EXPECT_FALSE(exporter.inspect(live).readable);
  ExportResult result = exporter.exportCopy(live, copy, ExportKind::mp4, std::nullopt);
  EXPECT_FALSE(result.completed);
  EXPECT_NE(result.error.find("cannot open live.mp4"), std::string::npos) << result.error;
}

TEST_F(MediaExportTest, DecodeTimesAtTheEdgeOfTheRangeNeverWrapAround) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, std::uint8_t>> topBytes;
    bool cutCopyHoldsTheCut;  // the first fragment is sound: a 5 s cut gives 5 s of it
  };
  const Case cases[] = {
      {"the second fragment near the largest time", {{1, 0x7f}}, true},
      {"the first fragment far below zero, the second near the largest time",
       {{0, 0x80}, {1, 0x7f}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    damagedLiveFile(c.topBytes);
    MediaInfo info = ffmpegExporter().inspect(live);
    EXPECT_TRUE(info.readable);
    // The span such a file claims does not fit: it is held at the largest, never negative, so
    // the rebuild still makes a copy of it.
    EXPECT_EQ(info.length, Duration::max());
    fs::remove(copy);
    ExportResult result = ffmpegExporter().exportCopy(live, copy, ExportKind::m4a, 5s);
    if (c.cutCopyHoldsTheCut) {
      EXPECT_TRUE(result.completed) << result.error;
      EXPECT_NEAR(probeMedia(copy).seconds, 5.0, 0.1);
    }
  }
}

}  // namespace
}  // namespace pindrel::platform
