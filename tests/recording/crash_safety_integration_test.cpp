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
#include "platform/runtime/virtual_time.h"
#include "recording/audio_capture.h"
#include "common/log.h"
#include "recording/rebuild.h"
#include "recording/recording.h"
#include "recording/recording_files.h"
#include "recording/track_writer.h"
#include "support/media_files.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The child: records generated sound in real time until it is killed.
[[noreturn]] void recordUntilKilled() {
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  // No devices: the captures find nothing, and the sound is fed to the tracks below.
  platform::audio_hw::SimulatedAudioHardware hardware;
  auto engines = platform::audio_engine::SimulatedAudioEngines::make();
  AudioQueries queries(hardware);
  RecordingServices services{
      runtime,
      platform::ffmpegExporter(),
      [&] { return std::make_unique<ProcessTap>(runtime, hardware, queries, ::getpid()); },
      [&] { return std::make_unique<MicCapture>(runtime, *engines, queries); },
      [](const common::CallApp&) { return std::vector<std::uint32_t>{}; },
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
  long long fed = 0;
  // 100 ms of a tone on both tracks, ten times a second, as the captures would deliver it.
  platform::Timer feeder(loop, runtime.clock(), 100ms, [&] {
    for (TrackWriter* track : {&recording->callTrack(), &recording->micTrack()}) {
      platform::PcmBuffer buffer(platform::AudioFormat::monoFloat48k(), 4800);
      auto samples = buffer.floatPlane(0);
      for (int i = 0; i < 4800; ++i) {
        samples[static_cast<std::size_t>(i)] =
            0.3f * static_cast<float>(std::sin(2 * 3.14159265 * 440 * double(fed + i) / 48000.0));
      }
      buffer.captureTime = runtime.clock().steadyNow();
      track->append(std::move(buffer));
    }
    fed += 4800;
  });
  loop.run();
  ::_exit(4);
}

TEST(CrashSafetyTest, RecordingKilledInItsTwentiethSecondIsRebuiltPlayable) {
  testing::TempHome home;
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) recordUntilKilled();
  // The child records in real time; this wait is the recording's length, not a rule under test.
  std::this_thread::sleep_for(19500ms);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);

  std::vector<fs::path> dirs = Rebuilder::unfinishedDirs();
  ASSERT_EQ(dirs.size(), 1u);
  platform::VirtualRuntime time;
  Rebuilder rebuilder(time, platform::ffmpegExporter());
  std::optional<std::optional<fs::path>> got;
  rebuilder.recover(dirs[0], [&](std::optional<fs::path> saved) { got = saved; });
  time.runUntilIdle();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  auto media = testing::probeMedia(**got);
  EXPECT_GE(media.seconds, 12.0);
  EXPECT_EQ(media.audioStreams, 1);
  EXPECT_TRUE(media.decodesCleanly);
  EXPECT_EQ((**got).extension(), ".m4a");
  EXPECT_TRUE(Rebuilder::unfinishedDirs().empty());
}

}  // namespace
}  // namespace pindrel::recording
