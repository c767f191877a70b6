/*
 * Drives the process tap, the microphone capture and the sound check against simulated audio
 * hardware and engines, with time that moves only when a test moves it. The fixture sets up two
 * microphones, one output and a log capture; a test then builds the object under test on top of
 * these, pushes sound or injects failures, and advances the clock. Results are read back from
 * three places: the buffers the callback received, the simulators' counts of live objects, and the
 * captured log text. Reading the log ends its capture, so a test that reads it again has to begin
 * a new one first.
 */
#include "recording/audio_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "recording/sound_check.h"
#include "support/temp_home.h"
#include "support/test_log.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;
using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleType;
using platform::audio_engine::SimulatedAudioEngines;
using platform::audio_hw::SimulatedAudioHardware;
using Step = SimulatedAudioHardware::Step;

constexpr std::int32_t kOwnPid = 4242;
// The audio object the fixture maps kOwnPid to. It is what a tap of all sound is expected to leave
// out.
constexpr ObjectID kOwnProcess = 0x77;
constexpr ObjectID kBuiltInMic = 0x40;
constexpr ObjectID kHeadset = 0x41;
constexpr ObjectID kSpeakers = 0x50;

// Buffers a callback received, from any thread.
class Received {
 public:
  // The lambda keeps a pointer to this object, so a capture holding it must be gone or stopped
  // before the object dies. The fixture owns the object and the tests keep their captures as
  // locals, which are destroyed before the fixture.
  BufferCallback callback() {
    return [this](PcmBuffer buffer) {
      std::lock_guard lock(mutex_);
      buffers_.push_back(std::move(buffer));
    };
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }
  // Needs at least one buffer received, since back() on an empty vector is undefined. It returns a
  // copy so that the caller can read the buffer after the lock is released.
  PcmBuffer last() const {
    std::lock_guard lock(mutex_);
    return buffers_.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PcmBuffer> buffers_;
};

class CaptureTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  testing::TempHome home;
  SimulatedAudioHardware hardware;
  std::shared_ptr<SimulatedAudioEngines> engines = SimulatedAudioEngines::make();
  AudioQueries queries{hardware};
  // Begun while the members are initialised, so the log is already being captured when the test
  // body runs.
  Log::CaptureId capture = pindrel::testing::testLog().beginCapture();
  Received received;

  CaptureTest() {
    // The two numbers before the transport tell inputs from outputs: 1, 0 for the microphones and
    // 0, 2 for the speakers. The test that offers the speakers' UID as a microphone depends on
    // this.
    hardware.addDevice({kBuiltInMic, "Built-in Microphone", "alsa_input.builtin", 1, 0,
                        platform::audio_hw::kTransportBuiltIn});
    hardware.addDevice({kHeadset, "USB Headset", "alsa_input.usb-headset", 1, 0,
                        platform::audio_hw::kTransportUSB});
    hardware.addDevice({kSpeakers, "Speakers", "alsa_output.speakers", 0, 2,
                        platform::audio_hw::kTransportBuiltIn});
    hardware.setDefaultInputDevice(kBuiltInMic);
    hardware.setDefaultSystemOutputDevice(kSpeakers);
    hardware.mapPID(kOwnPid, kOwnProcess);
    engines->setDefaultFormat({SampleType::float32, 48000, 2, true});
    engines->addDevice("alsa_input.usb-headset", {SampleType::float32, 16000, 1, true});
  }

  // Lets queued work finish first, so that messages it writes are part of the text. The capture is
  // over afterwards: assign a new beginCapture() to the member before reading the log again.
  std::string logText() {
    time.runUntilIdle();
    return pindrel::testing::testLog().endCapture(capture);
  }
  static bool has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
  }
  // Covers the tap's hardware objects. Microphone engines are counted separately, through
  // liveEngines().
  void expectNothingAlive() {
    EXPECT_EQ(hardware.liveTaps(), 0);
    EXPECT_EQ(hardware.liveAggregates(), 0);
    EXPECT_EQ(hardware.liveIOProcs(), 0);
    EXPECT_EQ(hardware.runningDevices(), 0);
  }
  // The format is interleaved, so plane 0 holds both channels: 4096 frames make 8192 samples, all
  // set to the value. Frame f of the first channel is at index 2 * f, the second channel right
  // after it.
  PcmBuffer micBuffer(float value, int frames = 4096) {
    PcmBuffer buffer({SampleType::float32, 48000, 2, true}, frames);
    std::fill(buffer.floatPlane(0).begin(), buffer.floatPlane(0).end(), value);
    return buffer;
  }
};

// ---------------------------------------------------------------------------------------------
// Process tap

TEST_F(CaptureTest, EachFailingTapStepLeavesNothingAliveAndNamesItself) {
  struct Case {
    const char* text;
    std::function<void(SimulatedAudioHardware&)> fail;
  };
  // The rows with status 0 are calls that report success but hand back something unusable: a
  // format of 0 Hz and 0 channels, or no IO proc ID. Those must fail like a real error, under the
  // name of the same step.
  const Case cases[] = {
      {"Create process tap failed (OSStatus 1852797029)",
       [](auto& hw) { hw.failStep(Step::createProcessTap, 1852797029); }},
      {"Read tap format failed (OSStatus 2003332927)",
       [](auto& hw) {
         hw.failRead(platform::audio_hw::Property::tapFormat, 2003332927);
       }},
      {"Read tap format failed (OSStatus 0)",
       [](auto& hw) { hw.setTapFormat({0, 0}); }},
      {"Create aggregate device failed (OSStatus -50)",
       [](auto& hw) { hw.failStep(Step::createAggregateDevice, -50); }},
      {"Create IO proc failed (OSStatus 560227702)",
       [](auto& hw) { hw.failStep(Step::createIOProc, 560227702); }},
      {"Create IO proc failed (OSStatus 0)", [](auto& hw) { hw.giveNoIOProcID(true); }},
      {"Start tap device failed (OSStatus 1937010544)",
       [](auto& hw) { hw.failStep(Step::startDevice, 1937010544); }},
  };
  // One tap serves all the cases, so each row also shows that a failed start leaves the object fit
  // for another start.
  ProcessTap tap(time, hardware, queries, kOwnPid);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    hardware.clearFailures();
    // The format is a setting of its own and is put back here. Otherwise the row that sets it to
    // zero would make the later rows fail at reading the format instead of at their own step.
    hardware.setTapFormat({48000, 2});
    c.fail(hardware);
    try {
      tap.start({0x100}, received.callback());
      ADD_FAILURE() << "start did not throw";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.kind(), CaptureError::Kind::coreAudio);
      EXPECT_EQ(error.description(), c.text);
    }
    expectNothingAlive();
    EXPECT_FALSE(tap.isRunning());
  }
}

TEST_F(CaptureTest, StartingTheTapTwiceLeavesExactlyOneOfEach) {
  ProcessTap tap(time, hardware, queries, kOwnPid);
  tap.start({0x100}, received.callback());
  // The second start has a different process list, so the checks below also show that the new list
  // replaces the old one.
  tap.start({0x100, 0x101}, received.callback());
  EXPECT_EQ(hardware.liveTaps(), 1);
  EXPECT_EQ(hardware.liveAggregates(), 1);
  EXPECT_EQ(hardware.liveIOProcs(), 1);
  EXPECT_EQ(hardware.runningDevices(), 1);
  EXPECT_EQ(tap.processes(), (std::vector<ObjectID>{0x100, 0x101}));
  tap.stop();
  // A second stop must be harmless. The process list outlives both, as the last check of this test
  // shows.
  tap.stop();
  expectNothingAlive();
  EXPECT_EQ(tap.processes(), (std::vector<ObjectID>{0x100, 0x101}));
}

TEST_F(CaptureTest, TapDescriptionsForAnApplicationAndForAllSound) {
  ProcessTap tap(time, hardware, queries, kOwnPid);
  tap.start({0x100, 0x101}, received.callback());
  // An empty list asks for all sound.
  tap.start({}, received.callback());
  // The simulator keeps the description of each tap it was asked to create, including the one the
  // second start replaced, so index 0 is the application tap and index 1 the tap of all sound.
  auto taps = hardware.tapDescriptions();
  ASSERT_EQ(taps.size(), 2u);
  EXPECT_EQ(taps[0].processes, (std::vector<ObjectID>{0x100, 0x101}));
  EXPECT_FALSE(taps[0].exclusive);
  EXPECT_FALSE(taps[0].mono);
  EXPECT_EQ(taps[0].name, "Pindrel call audio");
  EXPECT_TRUE(taps[0].isPrivate);
  EXPECT_EQ(taps[0].muteBehavior, platform::audio_hw::TapMuteBehavior::unmuted);
  // All sound: everything except this application's own process.
  EXPECT_EQ(taps[1].processes, (std::vector<ObjectID>{kOwnProcess}));
  EXPECT_TRUE(taps[1].exclusive);
  EXPECT_NE(taps[0].uuid, taps[1].uuid);
  // The usual text form of a UUID: 32 hex digits and 4 hyphens.
  EXPECT_EQ(taps[1].uuid.size(), 36u);

  auto aggregates = hardware.aggregateDescriptions();
  ASSERT_EQ(aggregates.size(), 2u);
  const auto& a = aggregates[1];
  EXPECT_EQ(a.name, "Pindrel-Tap");
  // rfind with position 0 can match only at the start of the string, so this is a prefix test.
  EXPECT_EQ(a.uid.rfind("pindrel-tap-", 0), 0u);
  EXPECT_TRUE(a.isPrivate);
  EXPECT_FALSE(a.isStacked);
  EXPECT_TRUE(a.tapAutoStart);
  ASSERT_EQ(a.taps.size(), 1u);
  // The aggregate refers to its tap by UUID, so this must be the second tap's and not the first
  // one's.
  EXPECT_EQ(a.taps[0].uid, taps[1].uuid);
  EXPECT_TRUE(a.taps[0].driftCompensation);
  EXPECT_EQ(a.mainSubdevice, std::optional<std::string>("alsa_output.speakers"));
  EXPECT_EQ(a.subdevices, (std::vector<std::string>{"alsa_output.speakers"}));
}

TEST_F(CaptureTest, WithoutOwnProcessOrDefaultOutputTheTapStillStarts) {
  // Takes the default output away. Together with the unmapped pid below, both optional lookups
  // come back empty in one start, and neither may be treated as an error.
  hardware.setDefaultSystemOutputDevice(0);
  ProcessTap tap(time, hardware, queries, 999);  // a pid with no audio object
  tap.start({}, received.callback());
  auto taps = hardware.tapDescriptions();
  EXPECT_TRUE(taps.back().processes.empty());
  // Still exclusive, but with nothing to exclude: the tap then covers all sound, this process
  // included.
  EXPECT_TRUE(taps.back().exclusive);
  auto aggregate = hardware.aggregateDescriptions().back();
  EXPECT_FALSE(aggregate.mainSubdevice);
  EXPECT_TRUE(aggregate.subdevices.empty());
  EXPECT_TRUE(tap.isRunning());
}

TEST_F(CaptureTest, TapCyclesArriveAsCopiesStampedByTheDeviceClock) {
  ProcessTap tap(time, hardware, queries, kOwnPid);
  auto startedAt = time.clock().steadyNow();
  tap.start({0x100}, received.callback());
  std::vector<float> cycle(960, 0.25f);  // 480 stereo frames
  hardware.pushCycle(cycle, 2);
  hardware.pushCycle(cycle, 2);
  // Tap cycles reach the callback through queued work, so the queue has to run before counting.
  // Microphone buffers in the tests below are counted directly after the push.
  time.runUntilIdle();
  ASSERT_EQ(received.count(), 2u);
  PcmBuffer second = received.last();
  EXPECT_EQ(second.format(), (AudioFormat{SampleType::float32, 48000, 2, true}));
  EXPECT_EQ(second.frameLength(), 480);
  EXPECT_EQ(second.floatPlane(0)[959], 0.25f);
  // The first cycle's 480 frames at 48000 Hz last 10 ms, so the second is stamped 10 ms after the
  // start, although the test moved no time between the two pushes.
  EXPECT_EQ(*second.captureTime, startedAt + 10ms);
  tap.stop();
  hardware.pushCycle(cycle, 2);
  time.runUntilIdle();
  EXPECT_EQ(received.count(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Microphone

TEST_F(CaptureTest, MicrophoneOnTheDefaultInputDeliversCopiesOf4096FrameBuffers) {
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.start(received.callback());
  EXPECT_EQ(mic.deviceName(), "Built-in Microphone");
  EXPECT_EQ(engines->lastDevice(), "");
  EXPECT_EQ(engines->lastTapFrames(), 4096);
  engines->push(micBuffer(0.5f));
  EXPECT_EQ(received.count(), 1u);
  EXPECT_EQ(received.last().floatPlane(0)[0], 0.5f);
  mic.stop();
  EXPECT_EQ(engines->liveEngines(), 0);
  engines->push(micBuffer(0.5f));
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(CaptureTest, ChosenMicrophoneIsNamedOnlyWhenItActuallyRecords) {
  struct Case {
    const char* what;
    std::optional<std::string> uid;
    std::optional<platform::audio_engine::Status> selectFailure;
    std::string recordingDevice;  // "" for the default
    std::string name;
    bool logsFailure;
  };
  const Case cases[] = {
      {"chosen and selected", "alsa_input.usb-headset", std::nullopt, "alsa_input.usb-headset",
       "USB Headset", false},
      {"selection refused: the default records", "alsa_input.usb-headset", -10851, "",
       "Built-in Microphone", true},
      {"unplugged: the default", "alsa_input.gone", std::nullopt, "", "Built-in Microphone",
       false},
      {"an output's UID is no microphone", "alsa_output.speakers", std::nullopt, "",
       "Built-in Microphone", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty optional also clears the refusal set by the row before.
    engines->failSelect(c.selectFailure);
    MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
    mic.setDeviceUID(c.uid);
    mic.start(received.callback());
    EXPECT_EQ(engines->lastDevice(), c.recordingDevice);
    EXPECT_EQ(mic.deviceName(), c.name);
    std::string log = pindrel::testing::testLog().endCapture(capture);
    // A fresh capture for each row, so that the refusal logged in one row cannot be found in the
    // next.
    capture = pindrel::testing::testLog().beginCapture();
    EXPECT_EQ(has(log, "Could not select microphone alsa_input.usb-headset: -10851"),
              c.logsFailure)
        << log;
  }
}

TEST_F(CaptureTest, MicrophoneWithoutAUsableFormatIsNoMicrophone) {
  // A rate of 0 and a channel count of 0 are each enough to reject the input.
  for (AudioFormat format : {AudioFormat{SampleType::float32, 0, 2, true},
                             AudioFormat{SampleType::float32, 48000, 0, true}}) {
    engines->setDefaultFormat(format);
    MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
    try {
      mic.start(received.callback());
      ADD_FAILURE() << "start did not throw";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.kind(), CaptureError::Kind::noInput);
      EXPECT_EQ(error.description(), "No microphone found");
    }
    EXPECT_FALSE(mic.isRunning());
    EXPECT_EQ(engines->liveEngines(), 0);
  }
}

TEST_F(CaptureTest, VoiceProcessingThatCannotStartFallsBackToPlainCaptureOnce) {
  engines->failVoiceProcessing("the audio server offers no echo-cancel filter");
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.setVoiceProcessing(true);
  mic.start(received.callback());
  // The fallback switches the setting itself off, so the owner can see that plain capture is
  // running. start does not throw.
  EXPECT_FALSE(mic.voiceProcessing());
  EXPECT_TRUE(mic.isRunning());
  EXPECT_FALSE(engines->lastVoiceProcessing());
  EXPECT_EQ(engines->liveEngines(), 1);
  EXPECT_TRUE(has(logText(),
                  "Echo cancellation unavailable (the audio server offers no echo-cancel "
                  "filter) — normal microphone capture"));

  // With the failure lifted, a new capture that asks for voice processing gets it: the fallback
  // above belonged to the first capture alone.
  engines->failVoiceProcessing(std::nullopt);
  MicCapture processed(time, *engines, queries, pindrel::testing::testLog());
  processed.setVoiceProcessing(true);
  mic.stop();
  processed.start(received.callback());
  EXPECT_TRUE(engines->lastVoiceProcessing());
}

TEST_F(CaptureTest, EngineStartFailureIsThrownInTheEnginesWordsAndLeavesNoEngine) {
  engines->failStart("Connection refused");
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  try {
    mic.start(received.callback());
    ADD_FAILURE() << "start did not throw";
  } catch (const CaptureError& error) {
    // The kind differs from noInput, which is kept for an input without a usable format; the
    // engine's own message is passed on unchanged.
    EXPECT_EQ(error.kind(), CaptureError::Kind::platform);
    EXPECT_EQ(error.description(), "Connection refused");
  }
  EXPECT_EQ(engines->liveEngines(), 0);
}

TEST_F(CaptureTest, StartingTheMicrophoneTwiceLeavesOneEngine) {
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.start(received.callback());
  mic.start(received.callback());
  EXPECT_EQ(engines->liveEngines(), 1);
  EXPECT_EQ(engines->runningEngines(), 1);
  EXPECT_EQ(engines->installedTaps(), 1);
  engines->push(micBuffer(0.1f));
  // One push must come out once, even though the callback was handed over twice.
  EXPECT_EQ(received.count(), 1u);
}

TEST_F(CaptureTest, ConfigurationChangeRestartsAfterThreeTenthsKeepingTheCallback) {
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.start(received.callback());
  engines->changeConfiguration();
  // One millisecond short of the 300 ms delay; the advance by 1 ms further down completes it.
  time.advance(299ms);
  std::string before = pindrel::testing::testLog().endCapture(capture);
  capture = pindrel::testing::testLog().beginCapture();
  EXPECT_TRUE(has(before, "Microphone changed — restarting microphone capture")) << before;
  // The colon keeps this apart from the "Microphone changed" line. The capture has been open since
  // before start, so this also shows that a plain start does not write the line; it marks a
  // restart that has run.
  EXPECT_FALSE(has(before, "Microphone: ")) << before;

  // The default moves while the restart is pending, so the restart has to look up the device and
  // its format again instead of reusing what the first start found.
  hardware.setDefaultInputDevice(kHeadset);  // the new default
  engines->setDefaultFormat({SampleType::float32, 16000, 1, true});
  time.advance(1ms);
  EXPECT_TRUE(has(logText(), "Microphone: USB Headset"));
  EXPECT_EQ(mic.deviceName(), "USB Headset");
  EXPECT_EQ(engines->liveEngines(), 1);
  engines->push(micBuffer(0.3f));
  EXPECT_EQ(received.count(), 1u);  // the restarted engine feeds the same callback
}

TEST_F(CaptureTest, RestartPendingWhenStoppedIsDropped) {
  struct Case {
    const char* what;
    bool startAgain;
  };
  for (const Case c : {Case{"stopped", false}, Case{"stopped and started afresh", true}}) {
    SCOPED_TRACE(c.what);
    MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
    mic.start(received.callback());
    engines->changeConfiguration();
    // The restart is now 200 ms away, and the full second below passes well beyond it.
    time.advance(100ms);
    mic.stop();
    if (c.startAgain) mic.start(received.callback());
    time.advance(1s);
    EXPECT_EQ(engines->runningEngines(), c.startAgain ? 1 : 0);
    // The engine count cannot show this when the capture was started afresh, as a restart would
    // also leave one engine running. The log line is what gives a restart away.
    EXPECT_FALSE(has(logText(), "Microphone: ")) << "the dropped restart ran";
    capture = pindrel::testing::testLog().beginCapture();
  }
}

TEST_F(CaptureTest, RestartDroppedWhenTheCaptureIsGone) {
  {
    MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
    mic.start(received.callback());
    engines->changeConfiguration();
    // Lets the change be handled while the capture still exists, so that a restart is pending when
    // it is destroyed. The time advanced afterwards passes the moment it was due.
    time.runUntilIdle();
  }
  time.advance(1s);
  EXPECT_EQ(engines->liveEngines(), 0);
}

TEST_F(CaptureTest, FailedRestartIsLoggedAndLeavesTheCaptureStopped) {
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  mic.start(received.callback());
  engines->changeConfiguration();
  // Set after the change but before the delay is over, so it is the restart that meets the
  // unusable format. No caller is there to catch its error, so it goes to the log.
  engines->setDefaultFormat({SampleType::float32, 0, 0, true});  // the device went away
  time.advance(300ms);
  EXPECT_TRUE(has(logText(), "Microphone restart failed: No microphone found"));
  EXPECT_FALSE(mic.isRunning());
  EXPECT_EQ(engines->liveEngines(), 0);

  // A later start by the owner works once an input is back.
  engines->setDefaultFormat({SampleType::float32, 48000, 1, true});
  mic.start(received.callback());
  EXPECT_TRUE(mic.isRunning());
}

TEST_F(CaptureTest, DigitalSilenceCountsFromTheLaterOfLastSoundAndLastStart) {
  MicCapture mic(time, *engines, queries, pindrel::testing::testLog());
  time.advance(5s);
  mic.start(received.callback());
  time.advance(2s);
  engines->push(micBuffer(0.0f));
  EXPECT_EQ(mic.digitalSilence(), 2s);  // from the start, not from the capture's creation

  PcmBuffer nan = micBuffer(0.0f);
  // Index 4 * 2 is frame 4 of the first channel. A NaN is not digital silence, so the count begins
  // again here: 1 s is expected below, where a buffer taken as silent would give 2 s + 1 s = 3 s.
  nan.floatPlane(0)[4 * 2] = std::nanf("");
  engines->push(nan);
  time.advance(1s);
  EXPECT_EQ(mic.digitalSilence(), 1s);

  PcmBuffer secondChannelOnly = micBuffer(0.0f);
  secondChannelOnly.floatPlane(0)[1] = 0.5f;  // only the first channel counts
  engines->push(secondChannelOnly);
  time.advance(1s);
  EXPECT_EQ(mic.digitalSilence(), 2s);

  // A restart counts as a start: 500 ms is expected, not the 2 s from before plus 500 ms.
  mic.restart();
  time.advance(500ms);
  EXPECT_EQ(mic.digitalSilence(), 500ms);
}

// ---------------------------------------------------------------------------------------------
// Sound check

TEST_F(CaptureTest, SoundCheckStartsEachSourceOnceAndRetriesAfterAFailure) {
  SoundCheck check(time, pindrel::testing::testLog(), hardware, *engines, queries, kOwnPid);
  engines->failStart("Connection refused");
  hardware.failStep(Step::createProcessTap, 1852797029);
  // Neither start throws here; the failures show up in the running flags and the log.
  check.startMic();
  check.startCallAudio();
  EXPECT_FALSE(check.micRunning());
  EXPECT_FALSE(check.tapRunning());
  std::string log = logText();
  EXPECT_TRUE(has(log, "Sound check: microphone failed — Connection refused")) << log;
  EXPECT_TRUE(has(log,
                  "Sound check: call audio failed — Create process tap failed (OSStatus "
                  "1852797029)"))
      << log;
  expectNothingAlive();

  engines->failStart(std::nullopt);
  hardware.clearFailures();
  check.startMic();
  check.startCallAudio();
  // The repeated calls find both sources running and must change nothing: one engine and one tap
  // remain.
  check.startMic();
  check.startCallAudio();
  EXPECT_TRUE(check.micRunning());
  EXPECT_TRUE(check.tapRunning());
  EXPECT_EQ(engines->liveEngines(), 1);
  EXPECT_EQ(hardware.liveTaps(), 1);
  EXPECT_FALSE(engines->lastVoiceProcessing());
  // The call audio check taps all sound except this process, just like a tap started with an empty
  // list.
  EXPECT_EQ(hardware.tapDescriptions().back().processes, (std::vector<ObjectID>{kOwnProcess}));

  engines->push(micBuffer(0.5f));
  hardware.pushCycle(std::vector<float>(960, 0.25f), 2);
  time.runUntilIdle();
  // The meter-only writers are fed: wait for their queues through a close.
  const_cast<TrackWriter&>(check.micLevel()).close();
  const_cast<TrackWriter&>(check.callLevel()).close();
  // The pushed signals are constant, so peak and RMS have the same value and the expected level
  // equals the sample value.
  EXPECT_NEAR(check.micLevel().meter().level, 0.5f, 1e-4);
  EXPECT_NEAR(check.callLevel().meter().level, 0.25f, 1e-3);

  check.stop();
  EXPECT_FALSE(check.micRunning());
  EXPECT_FALSE(check.tapRunning());
  expectNothingAlive();
  EXPECT_EQ(engines->liveEngines(), 0);
}

}  // namespace
}  // namespace pindrel::recording
