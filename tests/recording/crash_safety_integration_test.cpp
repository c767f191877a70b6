// A recording whose process is killed outright keeps what it had written: the live file on disk
// is found at the next launch and rebuilt into a playable local copy.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/virtual_time.h"
#include "recording/audio_capture.h"
#include "common/log.h"
#include "recording/rebuild.h"
#include "recording/recording.h"
#include "recording/recording_files.h"
#include "recording/track_writer.h"
#include "support/media_files.h"
#include "support/stamped_tone.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kRate = 48000;
// Enough sound for the header and two whole fragments of 6 s (pieces 1 to 3), and a little more
// that the killed process still holds.
constexpr int kFedSeconds = 14;

// The child: feeds its recording 14 s of stamped sound at once, as the captures would have
// delivered it, then waits to be killed.
[[noreturn]] void recordUntilKilled() {
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  Log log(platform::paths::stateHome() / "child.log", runtime.clock());
  // No devices: the captures find nothing, and the sound is fed to the tracks below.
  platform::audio_hw::SimulatedAudioHardware hardware;
  auto engines = platform::audio_engine::SimulatedAudioEngines::make();
  AudioQueries queries(hardware);
  RecordingServices services{
      runtime,
      log,
      platform::ffmpegExporter(),
      [&] { return std::make_unique<ProcessTap>(runtime, hardware, queries, ::getpid()); },
      [&] { return std::make_unique<MicCapture>(runtime, *engines, queries, log); },
      [](const common::CallApp&) { return std::vector<std::uint32_t>{}; },
      // The sound comes faster than real time: the encoder's input takes all of it.
      [](platform::media::WriterSettings settings) {
        settings.audioQueueLimit = std::chrono::seconds(kFedSeconds + 2);
        return platform::media::makeSegmentWriter(settings);
      },
  };
  Recording::Options options;
  options.title = "Crash";
  options.reason = "test";
  std::shared_ptr<Recording> recording;
  try {
    recording = Recording::create(services, options);
  } catch (...) {
    ::_exit(3);
  }
  recording->start();
  const platform::SteadyTime startedAt = runtime.clock().steadyNow();
  // 100 ms of a tone on both tracks per buffer, each stamped where it would have been captured.
  for (long long fed = 0; fed < static_cast<long long>(kFedSeconds) * kRate; fed += 4800) {
    for (TrackWriter* track : {&recording->callTrack(), &recording->micTrack()}) {
      track->append(testing::stampedTone(fed, 4800, startedAt));
    }
  }
  loop.run();
  ::_exit(4);
}

// How many whole pieces "live.mp4" in the one recording folder holds: the header ("ftyp" and
// "moov") and each fragment ("moof" and its "mdat") whose boxes lie wholly within the file. The
// file is read while the child writes, so a piece may be there only in part.
int piecesOnDisk() {
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(files::tracksFolder(), ec)) {
    std::string bytes = testing::readFile(entry.path() / files::kLiveFile);
    int pieces = 0;
    std::size_t at = 0;
    while (at + 8 <= bytes.size()) {
      std::uint64_t size = 0;
      for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(bytes[at + i]);
      std::string type = bytes.substr(at + 4, 4);
      if (size < 8 || at + size > bytes.size()) break;
      if (type == "moov" || type == "mdat") ++pieces;  // the last box of each piece
      at += size;
    }
    return pieces;
  }
  return 0;
}

TEST(CrashSafetyTest, RecordingKilledOnceItsThirdPieceIsOnDiskIsRebuiltPlayable) {
  testing::TempHome home;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) recordUntilKilled();
  // Polls the child's progress; the bound only keeps a broken child from hanging the test.
  const auto giveUp = std::chrono::steady_clock::now() + 60s;
  while (piecesOnDisk() < 3 && std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(10ms);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
  ASSERT_GE(piecesOnDisk(), 3) << "the child never wrote its third piece";

  std::vector<fs::path> dirs = Rebuilder::unfinishedDirs();
  ASSERT_EQ(dirs.size(), 1u);
  platform::VirtualRuntime time;
  Log log(home.stateHome() / "recorder.log", time.clock());
  Rebuilder rebuilder(time, log, platform::ffmpegExporter());
  std::optional<std::optional<fs::path>> got;
  rebuilder.recover(dirs[0], [&](std::optional<fs::path> saved) { got = saved; });
  time.runUntilIdle();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  auto media = testing::probeMedia(**got);
  // Two whole fragments of 6 s are in the copy.
  EXPECT_GE(media.seconds, 11.9);
  EXPECT_EQ(media.audioStreams, 1);
  EXPECT_TRUE(media.decodesCleanly);
  EXPECT_EQ((**got).extension(), ".m4a");
  EXPECT_TRUE(Rebuilder::unfinishedDirs().empty());
}

}  // namespace
}  // namespace pindrel::recording
