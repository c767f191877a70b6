// The microphone on a private audio server: it records what a source is fed, and a source that
// goes away, or the server itself, ends the capture cleanly so that a later start works. The
// sound check meters a fed microphone and the sound a client plays.

#include <gtest/gtest.h>

#include <cmath>
#include <unistd.h>

#include <mutex>

#include "platform/audio/audio_engine.h"
#include "platform/runtime/virtual_time.h"
#include "recording/audio_capture.h"
#include "common/log.h"
#include "recording/sound_check.h"
#include "recording/track_writer.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"
#include "support/test_log.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;
using platform::PcmBuffer;
using testing::PulseServer;

// The audio server's threads run on real time; the capture's restart delay runs on virtual time,
// which the test moves on by hand once the server has said its piece.
class MicIntegrationTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  testing::TempHome home;
  PulseServer server;
  std::shared_ptr<platform::audio_hw::AudioHardware> hardware =
      platform::audio_hw::makePulseAudioHardware();
  AudioQueries queries{*hardware};
  std::shared_ptr<platform::audio_engine::AudioEngines> engines =
      platform::audio_engine::makePulseAudioEngines(time.clock());
  Log::CaptureId capture = pindrel::testing::testLog().beginCapture();

  std::mutex mutex;
  std::vector<float> firstChannel;  // guarded by mutex
  platform::AudioFormat lastFormat;  // guarded by mutex
  std::vector<platform::SteadyTime> captureTimes;  // guarded by mutex

  BufferCallback collect() {
    return [this](PcmBuffer buffer) {
      std::lock_guard lock(mutex);
      lastFormat = buffer.format();
      if (buffer.captureTime) captureTimes.push_back(*buffer.captureTime);
      auto plane = buffer.floatPlane(0);
      firstChannel.insert(firstChannel.end(), plane.begin(), plane.end());
    };
  }
  size_t collected() {
    std::lock_guard lock(mutex);
    return firstChannel.size();
  }
  // A microphone fed by whatever plays into the sink "feed": the sink's monitor remapped as a
  // source of its own, as a real input device would be.
  std::uint32_t addFedMicrophone() {
    server.addNullSink("feed", "Feed");
    auto text = server.pactl({"load-module", "module-remap-source", "master=feed.monitor",
                              "source_name=fed_mic", "channels=1", "channel_map=mono",
                              "master_channel_map=front-left",
                              "source_properties=device.description=FedMicrophone"});
    return static_cast<std::uint32_t>(std::stoul(text));
  }
  std::string logSoFar() {
    std::string text = pindrel::testing::testLog().endCapture(capture);
    capture = pindrel::testing::testLog().beginCapture();
    return text;
  }
  bool logShows(const std::string& part, std::string& log) {
    return PulseServer::waitFor([&] {
      time.runUntilIdle();
      log += logSoFar();
      return log.find(part) != std::string::npos;
    });
  }
};

TEST_F(MicIntegrationTest, RecordsTheToneFedIntoTheChosenInput) {
  addFedMicrophone();
  server.playTone("tone-tool", 1000, 0.3, "feed");
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.setDeviceUID("fed_mic");
  mic.start(collect());
  EXPECT_EQ(mic.deviceName(), "FedMicrophone");
  ASSERT_TRUE(PulseServer::waitFor([&] { return collected() >= 48000; }));
  mic.stop();

  std::lock_guard lock(mutex);
  EXPECT_EQ(lastFormat.channels, 1);
  EXPECT_FALSE(lastFormat.interleaved);
  // Buffers of 4096 frames, stamped on the device's sample clock: one after the other.
  ASSERT_EQ(captureTimes.size(), firstChannel.size() / 4096);
  for (size_t i = 1; i < captureTimes.size(); ++i) {
    auto step = std::chrono::duration<double>(captureTimes[i] - captureTimes[i - 1]).count();
    EXPECT_NEAR(step, 4096 / lastFormat.sampleRate, 1e-6);
  }
  // Skip the stream's first moments; then a 0.3 sine: RMS 0.21, 1000 Hz by its zero crossings.
  std::vector<float> steady(firstChannel.end() - 24000, firstChannel.end());
  double sum = 0;
  int crossings = 0;
  for (size_t i = 0; i < steady.size(); ++i) {
    sum += static_cast<double>(steady[i]) * steady[i];
    if (i > 0 && (steady[i - 1] < 0) != (steady[i] < 0)) ++crossings;
  }
  EXPECT_NEAR(std::sqrt(sum / static_cast<double>(steady.size())), 0.3 / std::sqrt(2.0), 0.03);
  const double seconds = static_cast<double>(steady.size()) / lastFormat.sampleRate;
  EXPECT_NEAR(crossings / 2.0 / seconds, 1000, 30);
}

TEST_F(MicIntegrationTest, InputThatGoesAwayEndsTheCaptureWithALogLineAndALaterStartWorks) {
  const std::uint32_t module = addFedMicrophone();
  server.playTone("tone-tool", 1000, 0.3, "feed");
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.setDeviceUID("fed_mic");
  mic.start(collect());
  ASSERT_TRUE(PulseServer::waitFor([&] { return collected() > 0; }));

  server.unloadModule(module);
  std::string log;
  ASSERT_TRUE(logShows("Microphone changed — restarting microphone capture", log)) << log;
  time.advance(300ms);
  // No other input is left: the restart fails, is logged, and the capture stays stopped.
  ASSERT_TRUE(logShows("Microphone restart failed: No microphone found", log)) << log;
  EXPECT_FALSE(mic.isRunning());

  addFedMicrophone();
  size_t before = collected();
  mic.start(collect());
  EXPECT_TRUE(PulseServer::waitFor([&] { return collected() > before; }));
}

TEST_F(MicIntegrationTest, DefaultInputChangeAndAMovedStreamRestartTheCapture) {
  for (const bool move : {false, true}) {
    SCOPED_TRACE(move ? "stream moved" : "default input changed");
    server.addSineSource(move ? "other_mic" : "desk_mic", 300);
    server.setDefaultSource(move ? "other_mic" : "desk_mic");
    MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
    mic.start(collect());
    ASSERT_TRUE(PulseServer::waitFor([&] { return collected() > 0; }));
    if (move) {
      // The stream of this process (the one a client made, not a module's), moved to another
      // input by the user's mixer.
      std::string outputs = server.pactl({"list", "short", "source-outputs"});
      size_t client = outputs.find("protocol-native.c");
      ASSERT_NE(client, std::string::npos) << outputs;
      size_t lineStart = outputs.rfind('\n', client);
      lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
      std::string index = outputs.substr(lineStart, outputs.find('\t', lineStart) - lineStart);
      server.pactl({"move-source-output", index, "desk_mic"});
    } else {
      addFedMicrophone();
      server.setDefaultSource("fed_mic");
    }
    std::string log;
    ASSERT_TRUE(logShows("Microphone changed — restarting microphone capture", log)) << log;
    time.advance(300ms);
    ASSERT_TRUE(logShows("Microphone: ", log)) << log;
    EXPECT_TRUE(mic.isRunning());
    mic.stop();
  }
}

TEST_F(MicIntegrationTest, AudioServerThatGoesAwayEndsTheCaptureAndItsReturnAllowsAStart) {
  server.addSineSource("desk_mic", 440);
  server.setDefaultSource("desk_mic");
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.start(collect());
  ASSERT_TRUE(PulseServer::waitFor([&] { return collected() > 0; }));

  server.stop();
  std::string log;
  ASSERT_TRUE(logShows("Microphone changed — restarting microphone capture", log)) << log;
  time.advance(300ms);
  ASSERT_TRUE(logShows("Microphone restart failed: ", log)) << log;
  EXPECT_FALSE(mic.isRunning());

  server.start();
  server.addSineSource("desk_mic", 440);
  server.setDefaultSource("desk_mic");
  size_t before = collected();
  ASSERT_TRUE(PulseServer::waitFor([&] {
    try {
      mic.start(collect());
      return true;
    } catch (const CaptureError&) {
      return false;  // the hardware layer may not have reconnected yet
    }
  }));
  EXPECT_TRUE(PulseServer::waitFor([&] { return collected() > before; }));
}

TEST_F(MicIntegrationTest, SoundCheckMetersTheMicrophoneAndTheCallsSound) {
  addFedMicrophone();
  server.setDefaultSource("fed_mic");
  server.playTone("tone-tool", 1000, 0.3, "feed");
  server.playTone("zoom", 440, 0.5);  // into the default output: the call's sound
  SoundCheck check(time, pindrel::testing::testLog(), *hardware, *engines, queries, ::getpid());
  check.startMic();
  check.startCallAudio();
  ASSERT_TRUE(check.micRunning());
  ASSERT_TRUE(check.tapRunning());
  EXPECT_TRUE(PulseServer::waitFor([&] {
    return check.micLevel().meter().level > 0.15f && check.callLevel().meter().level > 0.2f;
  })) << check.micLevel().meter().level << " " << check.callLevel().meter().level;
  check.stop();
}

}  // namespace
}  // namespace pindrel::recording
