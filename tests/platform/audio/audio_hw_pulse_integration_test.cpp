// The audio hardware layer against a private audio server with null sinks.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_hw.h"
#include "platform/runtime/report.h"
#include "support/hold_ups.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace pindrel::platform::audio_hw {
namespace {

using namespace std::chrono_literals;
using testing::PulseServer;

// What one running tap delivered.
struct Recorded {
  std::mutex mutex;
  std::uint64_t frames = 0;
  std::uint64_t soundFrames = 0;  // frames of cycles that held any sound
  float peak = 0;                 // over cycles after the first sound
  bool timeBroken = false;        // a cycle's device time did not follow the one before
  std::uint64_t nextSampleTime = 0;
  // Runs of 48 or more exact zeros (1 ms) between sound and sound.
  std::uint64_t holes = 0;
  std::uint64_t zeroRun = 0;
  // Steps from one sample to the next of a channel, once the sound began, larger than tones of
  // up to 1 kHz and 0.7 together ever make (0.092): samples lost, or silence put in.
  std::uint64_t jumps = 0;
  float last[2] = {0, 0};
  bool sounding = false;

  void add(const IOCycle& cycle) {
    std::lock_guard lock(mutex);
    if (cycle.sampleTime != nextSampleTime) timeBroken = true;
    nextSampleTime = cycle.sampleTime + cycle.frames;
    frames += cycle.frames;
    float cyclePeak = 0;
    for (std::uint32_t i = 0; i < cycle.frames * cycle.channels; ++i) {
      const float sample = cycle.samples[i];
      float& previous = last[i % cycle.channels % 2];
      if (sounding && std::abs(sample - previous) > 0.1f) ++jumps;
      previous = sample;
      if (sample != 0) {
        if (soundFrames > 0 && zeroRun >= 48 * cycle.channels) ++holes;
        zeroRun = 0;
      } else {
        ++zeroRun;
      }
      cyclePeak = std::max(cyclePeak, std::abs(cycle.samples[i]));
    }
    if (cyclePeak > 0) {
      sounding = true;
      soundFrames += cycle.frames;
      peak = std::max(peak, cyclePeak);
    }
  }
  std::uint64_t sound() {
    std::lock_guard lock(mutex);
    return soundFrames;
  }
  std::uint64_t total() {
    std::lock_guard lock(mutex);
    return frames;
  }
};

// Collects what the platform reports while it lives.
class ReportLines {
 public:
  ReportLines() {
    setReportSink([this](std::string line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    });
  }
  ~ReportLines() { setReportSink(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// A tap, its aggregate device and a running IO procedure, built as the capture code does.
class RunningTap {
 public:
  RunningTap(AudioHardware& hw, SerialQueue& queue, TapDescription description) : hw_(hw) {
    description.uuid = "uuid-" + std::to_string(++counter_);
    const auto tap = hw.createProcessTap(description);
    EXPECT_TRUE(tap.ok()) << tap.status;
    tap_ = tap.value;
    const auto format = hw.readTapFormat(tap_);
    EXPECT_EQ(format.value, (StreamFormat{48000, 2}));
    const auto device = hw.createAggregateDevice(AggregateDescription{
        .name = "Pindrel-Tap", .uid = "pindrel-tap-" + description.uuid,
        .taps = {{description.uuid, true}}});
    EXPECT_TRUE(device.ok()) << device.status;
    device_ = device.value;
    const auto proc = hw.createIOProc(device_, queue, [this](const IOCycle& c) { recorded.add(c); });
    EXPECT_TRUE(proc.ok());
    proc_ = proc.value;
    EXPECT_EQ(hw.startDevice(device_, proc_), kOK);
  }
  ~RunningTap() { stop(); }
  void stop() {
    if (device_ == kNoObject) return;
    hw_.stopDevice(device_, proc_);
    hw_.destroyIOProc(device_, proc_);
    hw_.destroyAggregateDevice(device_);
    hw_.destroyProcessTap(tap_);
    device_ = kNoObject;
  }
  ObjectID device() const { return device_; }
  // Real time: waits until `frames` more frames of sound arrived.
  bool waitForSound(std::uint64_t frames) {
    const std::uint64_t target = recorded.sound() + frames;
    return PulseServer::waitFor([&] { return recorded.sound() >= target; });
  }

  Recorded recorded;

 private:
  static inline int counter_ = 0;
  AudioHardware& hw_;
  ObjectID tap_ = kNoObject;
  ObjectID device_ = kNoObject;
  IOProcID proc_ = 0;
};

class PulseAudioHardwareTest : public ::testing::Test {
 protected:
  ObjectID processOf(pid_t pid) {
    ObjectID object = kNoObject;
    PulseServer::waitFor([&] {
      object = hw->translatePIDToProcessObject(pid).value;
      return object != kNoObject;
    });
    return object;
  }
  // A tap on all sound, or on `player`'s process alone.
  TapDescription tapOn(bool allSound, pid_t player) {
    if (allSound) return TapDescription{.exclusive = true};
    return TapDescription{.processes = {processOf(player)}};
  }

  testing::TempHome home;
  PulseServer server;
  std::shared_ptr<AudioHardware> hw = makePulseAudioHardware();
  std::unique_ptr<SerialQueue> queue = makeRealQueue("pindrel.tap.io");
};

TEST_F(PulseAudioHardwareTest, ListsPlayingProcessesAndInputDevices) {
  server.addSineSource("desk_mic", 440);
  const pid_t zoom = server.playTone("zoom", 440, 0.2);
  const ObjectID object = processOf(zoom);
  ASSERT_NE(object, kNoObject);
  const auto processes = hw->readObjects(kSystemObject, Property::processObjectList);
  ASSERT_TRUE(processes.ok());
  EXPECT_NE(std::find(processes.value.begin(), processes.value.end(), object),
            processes.value.end());
  EXPECT_EQ(hw->readUInt32(object, Property::processPID).value, static_cast<std::uint32_t>(zoom));
  EXPECT_EQ(hw->readUInt32(object, Property::processIsRunningOutput).value, 1u);
  EXPECT_EQ(hw->readUInt32(object, Property::processIsRunningInput).value, 0u);

  std::vector<std::string> inputs;
  std::vector<std::string> outputs;
  for (ObjectID device : hw->readObjects(kSystemObject, Property::devices).value) {
    const std::string uid = hw->readString(device, Property::deviceUID).value;
    if (hw->dataSize(device, Property::deviceStreams, Scope::input).value > 0) inputs.push_back(uid);
    if (hw->dataSize(device, Property::deviceStreams, Scope::output).value > 0) outputs.push_back(uid);
  }
  EXPECT_EQ(inputs, (std::vector<std::string>{"desk_mic"}));
  EXPECT_EQ(outputs, (std::vector<std::string>{PulseServer::kDefaultSink}));
  const ObjectID defaultOutput = hw->readUInt32(kSystemObject, Property::defaultSystemOutputDevice).value;
  EXPECT_EQ(hw->readString(defaultOutput, Property::deviceUID).value, PulseServer::kDefaultSink);
  EXPECT_EQ(hw->readString(defaultOutput, Property::name).value, "Test-Output");
}

TEST_F(PulseAudioHardwareTest, ProcessTapRecordsOnlyItsProcessAndTheGlobalTapRecordsAll) {
  const pid_t zoom = server.playTone("zoom", 440, 0.2);
  server.playTone("tone-tool", 660, 0.6);
  const ObjectID zoomObject = processOf(zoom);
  ASSERT_NE(zoomObject, kNoObject);

  RunningTap zoomTap(*hw, *queue, TapDescription{.processes = {zoomObject}});
  RunningTap allTap(*hw, *queue, TapDescription{.exclusive = true});
  ASSERT_TRUE(zoomTap.waitForSound(48000));
  ASSERT_TRUE(allTap.waitForSound(48000));
  zoomTap.stop();
  allTap.stop();

  EXPECT_GT(zoomTap.recorded.peak, 0.15f);
  EXPECT_LT(zoomTap.recorded.peak, 0.3f);  // the louder client is not in it
  EXPECT_GT(allTap.recorded.peak, 0.65f);  // both are
  EXPECT_FALSE(zoomTap.recorded.timeBroken);
  EXPECT_FALSE(allTap.recorded.timeBroken);
}

TEST_F(PulseAudioHardwareTest, GlobalTapLeavesOutTheProcessesItExcludes) {
  const pid_t quiet = server.playTone("zoom", 440, 0.2);
  server.playTone("tone-tool", 660, 0.5);
  RunningTap tap(*hw, *queue, TapDescription{.processes = {processOf(quiet)}, .exclusive = true});
  ASSERT_TRUE(tap.waitForSound(48000));
  tap.stop();
  EXPECT_GT(tap.recorded.peak, 0.4f);
  EXPECT_LT(tap.recorded.peak, 0.6f);  // with the excluded tone it would reach 0.7
}

TEST_F(PulseAudioHardwareTest, ProcessTapFollowsStreamsThatComeAndGo) {
  const pid_t zoom = server.playTone("zoom", 440, 0.2, "", std::chrono::milliseconds(1000));
  RunningTap tap(*hw, *queue, TapDescription{.processes = {processOf(zoom)}});
  // Two and a half seconds of sound span at least three of the client's streams.
  EXPECT_TRUE(tap.waitForSound(5 * 48000 / 2));
  EXPECT_FALSE(tap.recorded.timeBroken);
  EXPECT_LT(tap.recorded.peak, 0.3f);
}

// A stream that starts while the tap runs, and the fragments of the server that do not line up
// with the tap's cycles, must not tear holes of silence into the sound.
TEST_F(PulseAudioHardwareTest, ToneThatStartsWhileTheTapRunsIsCapturedWithoutHoles) {
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "all sound" : "one process");
    const pid_t tone = server.playTone("zoom", 660, 0.3);
    const TapDescription description = tapOn(global, tone);
    if (global) server.stopTone(tone);
    RunningTap tap(*hw, *queue, description);
    ASSERT_TRUE(PulseServer::waitFor([&] { return tap.recorded.total() >= 48000 / 4; }));
    if (global) server.playTone("zoom", 660, 0.3);
    ASSERT_TRUE(tap.waitForSound(3 * 48000));
    tap.stop();
    std::lock_guard lock(tap.recorded.mutex);
    EXPECT_EQ(tap.recorded.holes, 0u);
    EXPECT_FALSE(tap.recorded.timeBroken);
  }
}

// While the recorder's process is stopped, the server goes on recording for it; what it delivered
// for time the tap has not mixed yet is mixed when the process runs again, nothing dropped and
// no stream given up: the tone comes through whole, on unbroken time.
TEST_F(PulseAudioHardwareTest, TheCallsSoundStaysWholeWhileTheRecorderIsHeldUp) {
  for (const bool global : {true, false}) {
    SCOPED_TRACE(global ? "all sound" : "one process");
    const pid_t tone = server.playTone("zoom", 660, 0.3);
    RunningTap tap(*hw, *queue, tapOn(global, tone));
    ASSERT_TRUE(tap.waitForSound(4800));
    {
      testing::HoldUps holdUps(std::chrono::milliseconds(150), std::chrono::milliseconds(600));
      ASSERT_TRUE(tap.waitForSound(3 * 48000));  // five hold-ups
    }
    tap.stop();
    server.stopTone(tone);
    std::lock_guard lock(tap.recorded.mutex);
    EXPECT_EQ(tap.recorded.holes, 0u);
    EXPECT_EQ(tap.recorded.jumps, 0u);
    EXPECT_FALSE(tap.recorded.timeBroken);
  }
}

TEST_F(PulseAudioHardwareTest, ProcessTapKeepsTimeWithSilenceAfterItsProcessEnds) {
  const pid_t zoom = server.playTone("zoom", 440, 0.2);
  RunningTap tap(*hw, *queue, TapDescription{.processes = {processOf(zoom)}});
  ASSERT_TRUE(tap.waitForSound(4800));
  server.stopTone(zoom);
  const std::uint64_t before = tap.recorded.total();
  EXPECT_TRUE(PulseServer::waitFor([&] { return tap.recorded.total() > before + 48000 / 2; }));
  EXPECT_FALSE(tap.recorded.timeBroken);
}

TEST_F(PulseAudioHardwareTest, GlobalTapFollowsTheDefaultOutputWhenItsDeviceGoesAway) {
  ReportLines reports;
  const auto module = server.addNullSink("meeting", "Meeting");
  server.setDefaultSink("meeting");
  server.playTone("zoom", 440, 0.3);
  RunningTap tap(*hw, *queue, TapDescription{.exclusive = true});
  ASSERT_TRUE(tap.waitForSound(4800));

  server.unloadModule(module);  // the tone moves to the remaining sink, which becomes the default
  EXPECT_TRUE(tap.waitForSound(48000 / 2));
  tap.stop();
  const auto lines = reports.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Call audio: the output device being recorded went away"),
            lines.end());
}

TEST_F(PulseAudioHardwareTest, ServerGoingAwayEndsCapturesCleanlyAndALaterStartWorks) {
  ReportLines reports;
  server.playTone("zoom", 440, 0.3);
  auto tap = std::make_unique<RunningTap>(*hw, *queue, TapDescription{.exclusive = true});
  auto early = std::make_unique<RunningTap>(*hw, *queue, TapDescription{.exclusive = true});
  ASSERT_TRUE(tap->waitForSound(4800));

  server.stop();
  EXPECT_TRUE(PulseServer::waitFor(
      [&] { return hw->readUInt32(tap->device(), Property::deviceIsAlive).value == 0; }));
  EXPECT_EQ(hw->readObjects(kSystemObject, Property::devices).status, kNotRunning);
  early.reset();  // stops and destroys everything without a server

  server.start();
  server.playTone("zoom", 440, 0.3);
  ASSERT_TRUE(PulseServer::waitFor(
      [&] { return hw->readObjects(kSystemObject, Property::devices).ok(); }));
  EXPECT_EQ(hw->readUInt32(tap->device(), Property::deviceIsAlive).value, 0u);  // stays ended
  tap.reset();  // and after it came back
  RunningTap again(*hw, *queue, TapDescription{.exclusive = true});
  EXPECT_TRUE(again.waitForSound(4800));
  again.stop();
  const auto lines = reports.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines[0].starts_with("Audio server connection lost")) << lines[0];
}

TEST_F(PulseAudioHardwareTest, AServerThatDoesNotAnswerCostsOneTimeoutThenNothingUntilItWakes) {
  ::kill(server.pid(), SIGSTOP);
  auto fresh = makePulseAudioHardware();
  EXPECT_EQ(fresh->readObjects(kSystemObject, Property::devices).status, kTimedOut);
  EXPECT_EQ(fresh->readObjects(kSystemObject, Property::devices).status, kNotRunning);  // pausing
  ::kill(server.pid(), SIGCONT);
  EXPECT_TRUE(PulseServer::waitFor(
      [&] { return fresh->readObjects(kSystemObject, Property::devices).ok(); }));
}

// Two threads query a server that accepts and then stalls: the one whose attempt waits out the
// time-out comes back last; the other is not held up behind it.
TEST_F(PulseAudioHardwareTest, AStalledConnectHoldsUpOnlyTheCallerThatMadeIt) {
  ::kill(server.pid(), SIGSTOP);
  auto fresh = makePulseAudioHardware();
  std::atomic<int> returned{0};
  std::array<Status, 2> inOrderOfReturn{};
  auto query = [&] {
    const Status status = fresh->readObjects(kSystemObject, Property::devices).status;
    inOrderOfReturn[returned++] = status;
  };
  std::thread a(query);
  std::thread b(query);
  a.join();
  b.join();
  ::kill(server.pid(), SIGCONT);
  EXPECT_NE(inOrderOfReturn[0], kOK);
  EXPECT_EQ(inOrderOfReturn[1], kTimedOut);
}

}  // namespace
}  // namespace pindrel::platform::audio_hw
