// The speaker test, run as a user would, against a private audio server: a tone file is played
// while a recording of all sound and the microphone runs.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <regex>

#include "support/audio_probe.h"
#include "support/media_files.h"
#include "support/output_lines.h"
#include "support/pulse_server.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;
using testing::PulseServer;
using testing::lineAfter;
using testing::runProcess;
using testing::toneLevel;

TEST(SpeakerTestE2ETest, CallTrackAndMixHoldThePlayedToneAndTheMicrophoneItsSource) {
  testing::TempHome home;
  PulseServer server;
  server.addSineSource("pindrel_test_mic", 300);
  server.setDefaultSource("pindrel_test_mic");
  fs::path toneFile = home.root() / "tone.wav";
  ASSERT_EQ(runProcess("/usr/bin/ffmpeg", {"-v", "error", "-f", "lavfi", "-i",
                                           "sine=frequency=1000:sample_rate=48000:duration=3",
                                           "-ac", "2", "-y", toneFile.string()})
                .exitStatus,
            0);

  auto result = runProcess(PINDREL_RECORDER_PATH, {"--speakertest", toneFile.string(), "5"},
                           server.clientEnvironment());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  fs::path tracks = lineAfter(result.out, "speakertest: tracks ");
  fs::path mix = lineAfter(result.out, "speakertest: mix ");
  ASSERT_TRUE(fs::is_directory(tracks)) << result.out;
  ASSERT_TRUE(fs::exists(mix)) << result.out;
  EXPECT_EQ(mix.extension(), ".m4a");
  EXPECT_TRUE(fs::exists(tracks / "info.json"));
  EXPECT_TRUE(fs::exists(tracks / "log.txt"));
  EXPECT_FALSE(fs::exists(tracks / "live.mp4")) << "the live file became the local copy";

  // The player starts 2 s into the recording and plays 3 s.
  std::vector<float> call = testing::decodeMono48k(tracks / "call.m4a");
  ASSERT_GT(call.size(), 48000u * 6);
  EXPECT_GT(toneLevel(call, 1000, 2.2, 4.6), 0.04) << "the tone while it plays";
  EXPECT_LT(toneLevel(call, 1000, 0.3, 1.7), 0.01) << "silence before";
  EXPECT_LT(toneLevel(call, 1000, 5.2, 6.7), 0.01) << "silence after";
  // The mix holds the tone from the same moment. Where the call's capture falls more than 2 s
  // behind, the mixer pads it and the rest of the call comes later in the mix, so its end is
  // not checked here.
  std::vector<float> mixed = testing::decodeMono48k(mix);
  ASSERT_GT(mixed.size(), 48000u * 6);
  EXPECT_GT(toneLevel(mixed, 1000, 2.2, 3.6), 0.04) << "the tone in the mix";
  EXPECT_LT(toneLevel(mixed, 1000, 0.3, 1.7), 0.01) << "silence before, in the mix";
  std::vector<float> mic = testing::decodeMono48k(tracks / "mic.m4a");
  EXPECT_GT(toneLevel(mic, 300, 1.0, 6.0), 0.05) << "the microphone's own source";
  EXPECT_LT(toneLevel(mic, 1000, 2.7, 4.6), 0.01) << "the played tone is not in the microphone";
}

// A player that ignores SIGTERM must not keep the test from ending: it is killed once its time
// is up, and the recording is finished as usual.
TEST(SpeakerTestE2ETest, APlayerThatIgnoresTheEndSignalIsKilledAndTheTestEnds) {
  testing::TempHome home;
  PulseServer server;
  const fs::path bin = home.root() / "bin";
  fs::create_directories(bin);
  const fs::path stubborn = bin / "paplay";
  const fs::path pidFile = home.root() / "player.pid";
  testing::writeFile(stubborn, "#!/bin/sh\ntrap '' TERM\necho $$ > '" + pidFile.string() +
                                   "'\nexec sleep 120\n");
  fs::permissions(stubborn, fs::perms::owner_all);
  auto environment = server.clientEnvironment();
  environment["PATH"] = bin.string() + ":" + std::getenv("PATH");

  auto result = runProcess(PINDREL_RECORDER_PATH, {"--speakertest", "/nonexistent.wav", "1"},
                           environment);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_TRUE(fs::is_directory(lineAfter(result.out, "speakertest: tracks "))) << result.out;
  const std::string pid = testing::readFile(pidFile);
  ASSERT_FALSE(pid.empty()) << "the player did not start";
  EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the player was left running";
}

TEST(SpeakerTestE2ETest, WithoutAPlaceForTheRecordingItSaysSoAndEndsWithStatusOne) {
  testing::TempHome home;
  fs::path blocked = home.root() / "blocked";
  testing::writeFile(blocked, "a file where the home folder should be");
  auto result = runProcess(PINDREL_RECORDER_PATH, {"--speakertest", "/nonexistent.wav", "1"},
                           {{"HOME", blocked.string()},
                            {"PULSE_SERVER", "unix:" + home.root().string() + "/none"}});
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  EXPECT_EQ(result.out, "speakertest: cannot record\n");
}

}  // namespace
}  // namespace pindrel
