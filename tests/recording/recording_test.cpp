/*
 * Takes a Recording from creation to finish against simulated audio hardware, sound engines,
 * screen, media writers and upload links, then checks the files, log lines and simulator counts it
 * leaves. The RecordingTest fixture owns the simulators and passes them to the code under test
 * through one RecordingServices, whose makers a test may replace before creating or attaching.
 * Tests push sound, pieces or pictures in, then run the virtual clock so that queued work is done
 * before they look at the outcome. RecordingVideoTest adds windows and pictures on top of the same
 * fixture. The free functions for the tap rule, the stop line and the kept length are checked
 * directly, without a recording.
 */
#include "recording/recording.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/screen/screen_sim.h"
#include "platform/media/media_sim.h"
#include "platform/runtime/virtual_time.h"
#include "recording/audio_capture.h"
#include "common/log.h"
#include "recording/rebuild.h"
#include "recording/recording_clock.h"
#include "recording/live_muxer.h"
#include "recording/recording_files.h"
#include "recording/track_writer.h"
#include "recording/window_capture.h"
#include "support/fake_upload_link.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::media::SimulatedMedia;
using pindrel::testing::FakeUploadLink;
using pindrel::testing::readFile;
using pindrel::testing::ScopedEnv;
using pindrel::testing::TempHome;

// Pieces in these tests are plain text instead of media, so that a file's content shows which
// pieces it holds and in what order: "init" followed by "piece2" reads back as "initpiece2".
std::vector<std::uint8_t> bytesOf(const std::string& text) {
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

std::string textOf(const std::vector<std::uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// `seconds` of a 440 Hz tone, mono float at 48 kHz.
platform::PcmBuffer tone(double seconds) {
  // A fraction of a frame is cut off; 3 seconds give 144000 frames.
  int frames = static_cast<int>(seconds * 48000);
  platform::PcmBuffer buffer(platform::AudioFormat::monoFloat48k(), frames);
  auto samples = buffer.floatPlane(0);
  for (int i = 0; i < frames; ++i) {
    // Sample i stands for the moment i / 48000 s. The peak of 0.3 stays well inside full scale,
    // yet is loud enough to be told from silence in the mix.
    samples[static_cast<std::size_t>(i)] = 0.3f * std::sin(2 * 3.14159265 * 440 * i / 48000.0);
  }
  return buffer;
}

// The bundle string fills both fields of the owner, so a readable name such as "Google Chrome" in
// an expected text cannot have come from the window given here. A null title leaves the window's
// title at its default.
platform::ScreenWindow screenWindow(std::uint32_t id, const char* bundle, const char* title,
                                    double width = 800, double height = 600) {
  platform::ScreenWindow w;
  w.id = id;
  if (title) w.title = title;
  w.width = width;
  w.height = height;
  w.owner = platform::ScreenApp{bundle, bundle};
  return w;
}

// An exporter that fails, so that finishing falls back to moving the live file.
class FailingExporter final : public platform::MediaExporter {
 public:
  platform::MediaInfo inspect(const fs::path&) override { return {}; }
  // Reports failure without touching either path, so the live file is still there to be moved
  // afterwards. The error text is the one the log is searched for after a kept finish.
  platform::ExportResult exportCopy(const fs::path&, const fs::path&, platform::ExportKind,
                                    std::optional<platform::Duration>) override {
    return {false, "no export here"};
  }
};

constexpr std::int32_t kOwnPid = 4242;
constexpr platform::audio_hw::ObjectID kOwnProcess = 90;
constexpr platform::audio_hw::ObjectID kMicDevice = 50;
constexpr platform::audio_hw::ObjectID kSpeakers = 51;

// The members are built in the order they are declared and destroyed in reverse, and later ones
// use earlier ones: the log needs the home folder and the clock, the rebuilder needs the log and
// the exporter, and services refers to nearly everything above it. Keep that order when adding a
// member.
class RecordingTest : public ::testing::Test {
 protected:
  // The body runs after the members are built, so the hardware and the engines can already be
  // filled here. Tests that create a recording therefore find a default microphone, default
  // speakers and the recorder's own process in place.
  RecordingTest() {
    hardware.addDevice({kMicDevice, "Built-in Microphone", "alsa_input.builtin", 1, 0,
                        platform::audio_hw::kTransportBuiltIn});
    hardware.addDevice({kSpeakers, "Speakers", "alsa_output.speakers", 0, 2,
                        platform::audio_hw::kTransportBuiltIn});
    hardware.setDefaultInputDevice(kMicDevice);
    hardware.setDefaultSystemOutputDevice(kSpeakers);
    hardware.mapPID(kOwnPid, kOwnProcess);
    engines->setDefaultFormat(platform::AudioFormat::monoFloat48k());
  }
  // The zone member has set TZ to UTC by now, and tzset makes the C library take it over. Without
  // that, folder names with a local time in them could depend on the machine's own zone.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }

  // The virtual clock begins at 2023-11-14 22:13:20 UTC and stands still until a test moves it,
  // which is why folder names and summaries can be compared with fixed text.
  platform::VirtualRuntime time;
  TempHome home;
  Log log{home.stateHome() / "recorder.log", time.clock()};
  ScopedEnv zone{"TZ", "UTC"};
  platform::audio_hw::SimulatedAudioHardware hardware;
  std::shared_ptr<platform::audio_engine::SimulatedAudioEngines> engines =
      platform::audio_engine::SimulatedAudioEngines::make();
  AudioQueries queries{hardware};
  platform::SimulatedScreen screen;
  // The main writer reports to `media`, the spare to `spareMedia`.
  SimulatedMedia media;
  SimulatedMedia spareMedia;
  // Decides which simulator the next writer reports to: 0 means media, anything higher means
  // spareMedia. A test that makes several recordings and looks at media after each one has to set
  // it back to 0 in between.
  int writersMade = 0;
  FailingExporter exporter;
  Rebuilder rebuilder{time, log, exporter};
  std::vector<std::shared_ptr<FakeUploadLink>> links;
  // The process ids given out for an application, by its key. An application without an entry gets
  // an empty list, since the lookup in services inserts one, and so counts as having no audio
  // processes.
  std::map<std::string, std::vector<std::uint32_t>> processesOf;
  bool uploadFails = false;

  // The values are matched to the fields of RecordingServices by position, so a field added there
  // has to be added here at the same place. The makers capture this and read the fixture when they
  // are called, so changing processesOf or uploadFails later in a test still takes effect.
  RecordingServices services{
      time,
      log,
      exporter,
      [this] { return std::make_unique<ProcessTap>(time, hardware, queries, kOwnPid); },
      [this] { return std::make_unique<MicCapture>(time, *engines, queries, log); },
      [this](const common::CallApp& app) { return processesOf[app.key]; },
      [this](const platform::media::WriterSettings& settings) {
        // The increment comes after the comparison: the first writer sees 0 and goes to media, the
        // second sees 1 and goes to spareMedia.
        return (writersMade++ == 0 ? media : spareMedia).factory()(settings);
      },
      &screen,
      std::string("pindrel-recorder"),
      [this](const common::UploadTarget&, const std::string&, const fs::path& dir) {
        // Thrown before the folder and the link are made, so a failed attempt adds nothing to
        // links and a later successful one is still links[0].
        if (uploadFails) throw std::runtime_error("cannot make the upload folder");
        fs::create_directories(dir);
        links.push_back(std::make_shared<FakeUploadLink>());
        // The link is shared between the recording and links, so its counts can still be read
        // after the recording has finished with it.
        return std::static_pointer_cast<UploadLink>(links.back());
      },
      [this](const fs::path& dir, bool success) { rebuilder.afterUpload(dir, success); },
  };

  Recording::Options options(std::string title = "Weekly sync") {
    Recording::Options o;
    o.title = std::move(title);
    o.reason = "test";
    return o;
  }
  // The flag says whether the meeting takes video. The server and the meeting id are fixed, and
  // both come back in the expected log lines and in the summary.
  static common::UploadTarget target(bool video) { return {"https://pindrel.test", "m-7", video}; }

  // Flushes first, so that lines the log still holds in memory are in the file when it is read.
  std::string logText() {
    log.flush();
    return readFile(log.path());
  }
  // Looks for the text anywhere in the log of the whole test. The beginning of a line is enough
  // for a match, but a match does not tell when the line was written or how often; tests that care
  // about that compare the whole text or positions in it.
  bool logged(const std::string& line) { return logText().find(line) != std::string::npos; }

  // Finishes and waits for the completion.
  std::optional<fs::path> finish(Recording& recording, bool keep,
                                 platform::Duration trimTail = platform::Duration(0),
                                 std::string reason = "test over") {
    // The outer optional tells whether the completion ran, the inner one whether a local copy was
    // saved. Without the two levels, a completion that reports no copy would look the same as one
    // that did not run.
    std::optional<std::optional<fs::path>> got;
    recording.finish(reason, keep, trimTail, [&](std::optional<fs::path> saved) { got = saved; });
    time.runUntilIdle();
    EXPECT_TRUE(got.has_value()) << "completion ran";
    return got.value_or(std::nullopt);
  }
  // Gives both tracks the same length of sound and moves the clock by as much, so the length of
  // the sound and the time on the clock agree afterwards.
  void feedBoth(Recording& recording, double seconds) {
    recording.callTrack().append(tone(seconds));
    recording.micTrack().append(tone(seconds));
    time.advance(std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(seconds)));
  }
  // Attaches a late meeting and waits for the outcome.
  Recording::Attachment attach(Recording& recording, bool takesVideo) {
    // The callback writes to this local by reference, so it has to run before the function
    // returns; running the runtime until it is idle sees to that. An Attachment with an upload
    // means success, one without means the meeting was not attached.
    std::optional<Recording::Attachment> got;
    recording.attachUpload(target(takesVideo), "key",
                           [&](Recording::Attachment attached) { got = std::move(attached); });
    time.runUntilIdle();
    EXPECT_TRUE(got.has_value()) << "attachment completed";
    return got.value_or(Recording::Attachment{});
  }
  // Pieces handed out by the writers have reached the file and the upload.
  void delivered() { time.runUntilIdle(); }
  // Needs info.json to be written already, which the tests reach by finishing first. Parsing
  // throws on text that is not JSON, which fails the test.
  nlohmann::json info(const Recording& recording) {
    return nlohmann::json::parse(readFile(recording.tracks() / files::kInfo));
  }
};

TEST_F(RecordingTest, CreationMakesTheFolderAndItsFilesAndCapturesNothingYet) {
  auto recording = Recording::create(services, options());
  // The name is made of the start in local time, here UTC, with a dash in place of the colon, and
  // then the title.
  fs::path dir = files::tracksFolder() / "2023-11-14 22-13 Weekly sync";
  EXPECT_EQ(recording->tracks(), dir);
  EXPECT_TRUE(fs::exists(dir / "call.m4a"));
  EXPECT_TRUE(fs::exists(dir / "mic.m4a"));
  EXPECT_TRUE(fs::exists(dir / "live.mp4"));
  EXPECT_FALSE(fs::exists(dir / "live-audio.mp4"));
  EXPECT_FALSE(fs::exists(dir / "no-local-copy"));
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::off);
  // The writer starts at creation; its first piece goes to disk at once.
  delivered();
  EXPECT_EQ(readFile(dir / "live.mp4"), textOf(SimulatedMedia::initBytes()));
  // Without video the screen is not even asked for its windows.
  EXPECT_EQ(screen.listings(), 0);
}

// The virtual clock does not move between the three creations, so they compete for the same folder
// name. The first keeps the plain name and counting begins at 2.
TEST_F(RecordingTest, SameTitleInTheSameMinuteGetsANumber) {
  auto first = Recording::create(services, options("Sync"));
  auto second = Recording::create(services, options("Sync"));
  auto third = Recording::create(services, options("Sync"));
  EXPECT_EQ(second->tracks().filename(), "2023-11-14 22-13 Sync (2)");
  EXPECT_EQ(third->tracks().filename(), "2023-11-14 22-13 Sync (3)");
}

TEST_F(RecordingTest, SpareSoundOnlyFileOnlyWithVideoAndWithoutAnUploadAtTheStart) {
  struct Case {
    bool video;
    bool upload;
    bool uploadTakesVideo;
    bool spareExpected;
    bool videoExpected;
  };
  // The spare is expected when video is wanted and no upload exists yet, because a meeting
  // attached later may take sound only. Video is expected when it was asked for and a given upload
  // does not refuse it. The third column has no effect in rows without an upload: row 1 gives
  // spare and video, row 4 gives neither.
  const Case cases[] = {
      {true, false, true, true, true},
      {true, true, true, false, true},
      {false, false, true, false, false},
      {true, true, false, false, false},  // the meeting takes no video
  };
  int n = 0;
  for (const Case& c : cases) {
    // Makes this recording's main writer report to media again; otherwise the settings checked
    // below would still be those of the first case.
    writersMade = 0;
    Recording::Options o = options("Case " + std::to_string(++n));
    o.video = c.video;
    o.spareAudio = true;
    if (c.upload) o.upload = {{target(c.uploadTakesVideo), "key"}};
    auto recording = Recording::create(services, o);
    EXPECT_EQ(fs::exists(recording->tracks() / "live-audio.mp4"), c.spareExpected) << n;
    EXPECT_EQ(recording->audioFile().has_value(), c.spareExpected) << n;
    EXPECT_EQ(recording->wantVideo(), c.videoExpected) << n;
    ASSERT_TRUE(media.settings());
    EXPECT_EQ(media.settings()->video, c.videoExpected) << n;
  }
}

TEST_F(RecordingTest, CreationFailuresAreThrownAndLeaveWhatWasMade) {
  uploadFails = true;
  Recording::Options o = options();
  o.upload = {{target(true), "key"}};
  EXPECT_THROW(Recording::create(services, o), std::runtime_error);
  // The folder and the call track are made before the upload, and a creation that throws at the
  // upload leaves them on disk.
  EXPECT_TRUE(fs::exists(files::tracksFolder() / "2023-11-14 22-13 Weekly sync" / "call.m4a"));
  uploadFails = false;
  // Nothing resets writersMade here, so this failure meets the second creation only because the
  // first one stopped at its upload before it made a writer.
  media.failStart(platform::media::WriterError{"FFmpeg", -22, "open", "Invalid argument"});
  // Caught by hand instead of with EXPECT_THROW because the message is checked as well: it has to
  // carry the library, the code, the step and the text of the writer's error.
  try {
    Recording::create(services, options("Writer fails"));
    ADD_FAILURE() << "a writer that cannot start made a recording";
  } catch (const LiveFileError& error) {
    EXPECT_STREQ(error.what(), "FFmpeg error -22 in open: Invalid argument");
  }
}

TEST_F(RecordingTest, StartLogsWhereItRecordsAndStartsTheUploadHeartbeat) {
  Recording::Options o = options();
  o.upload = {{target(true), "key"}};
  auto recording = Recording::create(services, o);
  recording->start();
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0]->heartbeats(), 1);
  EXPECT_TRUE(logged("Recording into " + recording->tracks().string() +
                     " · sending to Pindrel as you talk"));
  EXPECT_TRUE(logged("Call audio: recording all of the computer's sound (except Pindrel)"));
  EXPECT_TRUE(logged("Video: off"));
  // Pieces reach the file and the upload in number order.
  media.emitSegment(bytesOf("piece2"));
  delivered();
  // Number 1 is the initial piece the writer gave out at creation, so the first piece emitted by
  // the test is number 2.
  EXPECT_EQ(links[0]->numbers(), (std::vector<std::int64_t>{1, 2}));
  EXPECT_EQ(readFile(recording->liveFile()), "initpiece2");
}

// Traced through: 5 s of running, 10 s paused that do not count, and 3 s more make 8 s. Setting
// the wall clock back an hour and running 1 s gives 9 s, so the recording clock cannot be derived
// from the time of day.
TEST_F(RecordingTest, ClockStandsStillWhilePausedAndGoesOnAfterResume) {
  auto recording = Recording::create(services, options());
  recording->start();
  time.advance(5s);
  recording->pause();
  time.advance(10s);
  EXPECT_EQ(recording->clockNow(), 5s);
  recording->resume();
  time.advance(3s);
  EXPECT_EQ(recording->clockNow(), 8s);
  // A resume without a pause changes nothing but is still logged.
  recording->resume();
  EXPECT_EQ(recording->clockNow(), 8s);
  EXPECT_TRUE(logged("Paused"));
  EXPECT_TRUE(logged("Resumed"));
  // A change of the computer's clock moves nothing.
  time.shiftWallClock(-3600s);
  time.advance(1s);
  EXPECT_EQ(recording->clockNow(), 9s);
}

TEST_F(RecordingTest, ChangingTheSourceReattachesTheTapAndLogsOnlyARealChange) {
  processesOf["zoom"] = {11, 12};
  auto recording = Recording::create(services, options());
  recording->start();
  // An empty list stands for a tap on all of the computer's sound, not for a missing tap.
  EXPECT_TRUE(recording->tapProcesses().empty());
  common::AudioSource zoom{common::CallApp::byKey("zoom"), std::nullopt};
  recording->changeSource(zoom);
  EXPECT_EQ(recording->tapProcesses(), (std::vector<std::uint32_t>{11, 12}));
  EXPECT_TRUE(logged("Source changed by user: All sounds → Zoom"));
  EXPECT_TRUE(logged("Call audio: recording Zoom, 2 process(es)"));
  // The whole text is compared because the lines of the real change are already in the log, and a
  // search would find those instead of showing that nothing was added.
  std::string before = logText();
  recording->changeSource(zoom);
  EXPECT_EQ(logText(), before);
}

TEST_F(RecordingTest, TapFollowsTheApplicationsProcessesWhenTheyAppear) {
  Recording::Options o = options();
  o.source = {common::CallApp::byKey("zoom"), std::nullopt};
  auto recording = Recording::create(services, o);
  recording->start();
  EXPECT_TRUE(logged("No audio processes for Zoom yet — recording all of the computer's sound for now"));
  recording->refreshTapIfNeeded();  // still none: nothing
  processesOf["zoom"] = {21, 22};
  recording->refreshTapIfNeeded();
  EXPECT_TRUE(logged("Zoom audio processes changed (0 → 2) — re-attaching call audio"));
  EXPECT_EQ(recording->tapProcesses(), (std::vector<std::uint32_t>{21, 22}));
  processesOf["zoom"] = {21};  // one went away: no re-attach
  recording->refreshTapIfNeeded();
  // The tap goes on with the list it was made for. Process 21 is still covered by it, so attaching
  // again would interrupt the sound without gaining anything.
  EXPECT_EQ(recording->tapProcesses(), (std::vector<std::uint32_t>{21, 22}));
}

TEST_F(RecordingTest, CaptureFailuresAreNotedAndTheRecordingGoesOn) {
  // With both captures failing, creation and start must still succeed, and the errors are kept on
  // the recording and written to the log. The failure stays set until clearFailures is called.
  hardware.failStep(platform::audio_hw::SimulatedAudioHardware::Step::createProcessTap, 1852797029);
  engines->failStart(std::string("the server has no input"));
  auto recording = Recording::create(services, options());
  recording->start();
  ASSERT_TRUE(recording->tapError());
  ASSERT_TRUE(recording->micError());
  EXPECT_TRUE(logged("Call audio capture failed: " + *recording->tapError()));
  EXPECT_TRUE(logged("Microphone capture failed: " + *recording->micError()));
  // A change of source tries the tap again.
  hardware.clearFailures();
  // Zoom has no processes in this test, so the tap made here covers all sound. What matters is
  // that changing the source makes another attempt and clears the earlier error.
  recording->changeSource({common::CallApp::byKey("zoom"), std::nullopt});
  EXPECT_FALSE(recording->tapError());
  EXPECT_EQ(hardware.liveTaps(), 1);
  EXPECT_TRUE(finish(*recording, true));
  // Finishing has to give the tap back to the audio hardware, or it would go on capturing after
  // the recording has ended.
  EXPECT_EQ(hardware.liveTaps(), 0);
}

TEST_F(RecordingTest, FailedReattachKeepsTheRunningTapAndTheNextRefreshTriesAgain) {
  processesOf["zoom"] = {11};
  Recording::Options o = options();
  o.source = {common::CallApp::byKey("zoom"), std::nullopt};
  auto recording = Recording::create(services, o);
  recording->start();
  ASSERT_EQ(hardware.liveTaps(), 1);
  processesOf["zoom"] = {11, 12};
  // Set once the first tap is running, so it hits the second tap alone. The order is what is
  // tested: a new tap has to be running before the old one is let go, otherwise this failure would
  // leave the call track without sound.
  hardware.failStep(platform::audio_hw::SimulatedAudioHardware::Step::createProcessTap, 1852797029);
  recording->refreshTapIfNeeded();
  ASSERT_TRUE(recording->tapError());
  EXPECT_TRUE(logged("Call audio capture failed: " + *recording->tapError()));
  // The call track goes on from the tap that ran.
  EXPECT_EQ(hardware.liveTaps(), 1);
  EXPECT_TRUE(recording->tap().isRunning());
  EXPECT_EQ(recording->tapProcesses(), (std::vector<std::uint32_t>{11}));
  // Sound pushed through the hardware still has to arrive at the call track's meter. This shows
  // that the old tap works, not merely that it is counted as alive.
  hardware.pushCycle(std::vector<float>(960, 0.5f), 2);
  time.runUntilIdle();
  EXPECT_TRUE(recording->callTrack().meter().gotBuffers);
  // The new process is still not tapped, so the next refresh tries again, and succeeds.
  hardware.clearFailures();
  recording->refreshTapIfNeeded();
  EXPECT_FALSE(recording->tapError());
  EXPECT_EQ(recording->tapProcesses(), (std::vector<std::uint32_t>{11, 12}));
  EXPECT_EQ(hardware.liveTaps(), 1) << "the old tap went once the new one ran";
  EXPECT_EQ(hardware.liveIOProcs(), 1);
}

TEST_F(RecordingTest, CaptureThatCannotBeMadeFailsTheCreationCleanly) {
  struct Case {
    bool tapThrows, tapMissing, micThrows, micMissing;
  };
  const Case cases[] = {
      {true, false, false, false},
      {false, true, false, false},
      {false, false, true, false},
      {false, false, false, true},
  };
  // A copy of the working makers. The replacements below call it for the part that is not meant to
  // fail; calling services.makeTap from inside its own replacement would not end.
  RecordingServices made = services;
  int n = 0;
  for (const Case& c : cases) {
    services.makeTap = [&, c]() -> std::unique_ptr<ProcessTap> {
      if (c.tapThrows) throw CaptureError::coreAudio("tap", -1);
      return c.tapMissing ? nullptr : made.makeTap();
    };
    // When this one fails, the tap has been made already, so the check of liveTaps after the
    // failed creation also covers the release of a finished part. A null result has to fail the
    // creation in the same way as an exception.
    services.makeMic = [&, c]() -> std::unique_ptr<MicCapture> {
      if (c.micThrows) throw CaptureError::noInput();
      return c.micMissing ? nullptr : made.makeMic();
    };
    // A recording half made is let go without touching the parts it never got.
    EXPECT_THROW(Recording::create(services, options("Case " + std::to_string(++n))),
                 std::runtime_error)
        << n;
    EXPECT_EQ(hardware.liveTaps(), 0) << n;
  }
}

TEST_F(RecordingTest, CapturedSoundReachesTheMixAndMutingTakesTheMicrophoneOut) {
  auto recording = Recording::create(services, options());
  recording->start();
  EXPECT_TRUE(logged("Microphone: "));
  EXPECT_EQ(engines->runningEngines(), 1);
  // The microphone is muted for seconds 0 to 3 and open for seconds 3 to 6. The clock moves along
  // with each push, so the sound falls on those times.
  recording->micTrack().setMuted(true);
  engines->push(tone(3));
  time.advance(3s);
  recording->micTrack().setMuted(false);
  engines->push(tone(3));
  time.advance(3s);
  // The call side is 7 s of silence, longer than the 6 s of microphone sound, so whatever can be
  // heard in the mix came from the microphone.
  recording->callTrack().append(platform::PcmBuffer(platform::AudioFormat::monoFloat48k(), 7 * 48000));
  // Closing both tracks tells the mix that no more sound will come, and the idle run afterwards
  // lets the rest reach the writer before the blocks are read.
  recording->micTrack().close();
  recording->callTrack().close();
  time.runUntilIdle();
  float mutedPart = 0;
  float openPart = 0;
  for (const auto& block : media.audio()) {
    for (std::size_t i = 0; i < block.samples.size(); ++i) {
      // The position of the sample in the recording, in seconds. The two windows, below 2.5 s and
      // between 4 s and 6 s, keep clear of the switch at 3 s, so sound blurred around it by
      // buffering or processing does not decide the result.
      double at = double(block.firstSample + std::int64_t(i)) / 48000;
      float v = std::abs(block.samples[i]);
      if (at < 2.5) mutedPart = std::max(mutedPart, v);
      if (at > 4.0 && at < 6.0) openPart = std::max(openPart, v);
    }
  }
  // Exact zero is required: muting has to put silence in the microphone's place, not lower it. The
  // other bound of 0.01 is far below the tone's peak of 0.3 because it asks for the presence of
  // sound, not for its level.
  EXPECT_EQ(mutedPart, 0.0f);
  EXPECT_GT(openPart, 0.01f);
}

TEST(TapRuleTest, ReattachOnlyForNewProcessesOrFromAllSound) {
  struct Case {
    std::vector<std::uint32_t> tapped, now;
    bool reattach;
  };
  // An empty tapped list means all sound, so the first process to appear calls for a new tap.
  // Otherwise a process that is not yet tapped decides: from 1, 2 to 2, 3 the 3 is new, while from
  // 1, 2 to 1 and from 1 to none nothing is missing.
  const Case cases[] = {
      {{}, {}, false},        {{}, {1}, true},      {{1, 2}, {1, 2}, false},
      {{1, 2}, {1}, false},   {{1, 2}, {2, 3}, true}, {{1}, {}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(tapNeedsReattach(c.tapped, c.now), c.reattach);
}

TEST_F(RecordingTest, LateMeetingWhoseUploadIsSlowToMakeHoldsBackNeitherTheMainThreadNorTheWriter) {
  auto recording = Recording::create(services, options());
  recording->start();
  for (int n = 2; n <= 12; ++n) media.emitSegment(bytesOf("p" + std::to_string(n)));
  delivered();
  // Storing the recording key waits on the user: the upload is made only once the test says so.
  std::promise<void> keyStored;
  // A shared future can be copied into the replacement maker, while a plain one could only be
  // moved. The waits on it and on the writer below are in real time, unlike the virtual time used
  // elsewhere in the fixture.
  std::shared_future<void> stored = keyStored.get_future().share();
  // Keeps the fixture's own maker, which the replacement calls once the key is stored.
  auto makeUpload = services.makeUpload;
  services.makeUpload = [&, stored](const common::UploadTarget& t, const std::string& k,
                                    const fs::path& dir) {
    stored.wait_for(120s);  // only a held-back writer leaves it waiting that long
    return makeUpload(t, k, dir);
  };
  std::optional<Recording::Attachment> got;
  recording->attachUpload(target(true), "key",
                          [&](Recording::Attachment attached) { got = std::move(attached); });
  // The main thread is back at once and the writer goes on: its pieces reach the file meanwhile.
  std::future<void> writer = std::async(std::launch::async, [&] {
    for (int n = 13; n <= 40; ++n) media.emitSegment(bytesOf("p" + std::to_string(n)));
  });
  // A writer that waited for the upload would be let go only after the key is stored, below;
  // the bound is there for that case alone, and no loaded machine takes a minute for 28 pieces.
  EXPECT_EQ(writer.wait_for(60s), std::future_status::ready) << "the writer was held back";
  EXPECT_FALSE(got.has_value());
  // Comes before the second wait on the writer on purpose: if the writer was held back after all,
  // this lets it go and the test can end.
  keyStored.set_value();
  writer.wait();
  time.runUntilIdle();
  ASSERT_TRUE(got && got->upload);
  for (int n = 41; n <= 45; ++n) media.emitSegment(bytesOf("p" + std::to_string(n)));
  delivered();
  ASSERT_EQ(links.size(), 1u);
  std::vector<std::int64_t> expected;
  // The 45 numbers are the initial piece, 2 to 12 before the meeting, 13 to 40 while its upload
  // was being made and 41 to 45 after it. The upload has to join the earlier pieces read back to
  // the running ones without a gap or a repeat at either seam.
  for (int n = 1; n <= 45; ++n) expected.push_back(n);
  EXPECT_EQ(links[0]->numbers(), expected) << "earlier pieces first, no gap, no repeat";
  EXPECT_EQ(textOf(links[0]->pieces()[0].second), "init");
  // Piece number n is at index n - 1.
  EXPECT_EQ(textOf(links[0]->pieces()[44].second), "p45");
  EXPECT_EQ(links[0]->heartbeats(), 1);
  // A recording takes one late meeting; this second one gets no upload although the first is still
  // running.
  EXPECT_EQ(attach(*recording, true).upload, nullptr) << "a second late meeting";
}

TEST_F(RecordingTest, LateMeetingWhoseUploadCannotBeMadeReportsItAndMayComeAgain) {
  auto recording = Recording::create(services, options());
  recording->start();
  uploadFails = true;
  Recording::Attachment failed = attach(*recording, true);
  EXPECT_EQ(failed.upload, nullptr);
  // The text of the exception thrown by the maker travels unchanged into the attachment and the
  // log line. The failure does not use up the one late meeting a recording may have, so the second
  // attempt below gets its upload.
  EXPECT_EQ(failed.error, "cannot make the upload folder");
  EXPECT_TRUE(logged("Late meeting m-7 not attached: cannot make the upload folder"));
  uploadFails = false;
  EXPECT_NE(attach(*recording, true).upload, nullptr);
}

TEST_F(RecordingTest, LateMeetingLogsTheTwelvePiecesAlreadyRecorded) {
  auto recording = Recording::create(services, options());
  recording->start();
  for (int n = 2; n <= 12; ++n) media.emitSegment(bytesOf("p" + std::to_string(n)));
  ASSERT_NE(attach(*recording, true).upload, nullptr);
  media.emitSegment(bytesOf("p13"));
  delivered();
  // The twelve are the initial piece and p2 to p12. With p13, emitted after the attachment, the
  // upload ends up with 13.
  EXPECT_TRUE(logged("Sending to Pindrel: meeting m-7 (created by the app; 12 pieces already "
                     "recorded go first)"));
  EXPECT_EQ(links[0]->numbers().size(), 13u);
}

TEST_F(RecordingTest, SoundOnlyLateMeetingIsFedFromTheSpare) {
  Recording::Options o = options();
  o.video = true;
  o.spareAudio = true;
  auto recording = Recording::create(services, o);
  recording->start();
  media.emitSegment(bytesOf("video2"));
  spareMedia.emitSegment(bytesOf("sound2"));
  // The meeting takes no video, so the pieces have to come from the spare from the first one on.
  // Pieces of the two files cannot be mixed: a single "video2" or "video3" in the list would mean
  // that the wrong file was read or followed.
  ASSERT_NE(attach(*recording, false).upload, nullptr);
  media.emitSegment(bytesOf("video3"));
  spareMedia.emitSegment(bytesOf("sound3"));
  delivered();
  std::vector<std::string> got;
  for (const auto& piece : links[0]->pieces()) got.push_back(textOf(piece.second));
  EXPECT_EQ(got, (std::vector<std::string>{"init", "sound2", "sound3"}));
  EXPECT_TRUE(logged("Pindrel plan has no video — sending sound only"));
}

TEST_F(RecordingTest, LateMeetingAfterAKeptFinishGetsTheSparesPiecesAndIsFinishedAtOnce) {
  Recording::Options o = options();
  o.video = true;
  o.spareAudio = true;
  auto recording = Recording::create(services, o);
  recording->start();
  spareMedia.emitSegment(bytesOf("sound2"));
  finish(*recording, true);
  EXPECT_FALSE(fs::exists(recording->liveFile())) << "moved into the local copy";
  // The meeting would take video, but the main live file has become the local copy, so the
  // sound-only spare is the one left to send. The pieces end with "last", which the writer gave
  // out while finishing.
  ASSERT_NE(attach(*recording, true).upload, nullptr);
  std::vector<std::string> got;
  for (const auto& piece : links[0]->pieces()) got.push_back(textOf(piece.second));
  EXPECT_EQ(got, (std::vector<std::string>{"init", "sound2", "last"}));
  EXPECT_EQ(links[0]->finishes(), 1);
  // No pieces are still to come, so the upload is finished straight away and a heartbeat would
  // have nothing to keep alive.
  EXPECT_EQ(links[0]->heartbeats(), 0);
}

TEST_F(RecordingTest, LateMeetingAfterFinishWithoutASpareIsNotAttached) {
  auto recording = Recording::create(services, options());
  recording->start();
  finish(*recording, true);
  EXPECT_EQ(attach(*recording, true).upload, nullptr);
  // The refusal comes before an upload is made, so no link and no upload folder are left behind.
  EXPECT_TRUE(links.empty());
  EXPECT_TRUE(logged("Late meeting m-7 not attached: the recording's pieces are no longer on this computer"));
}

TEST_F(RecordingTest, DiscardedRecordingIsGoneAndItsUploadDropped) {
  Recording::Options o = options();
  o.upload = {{target(true), "key"}};
  auto recording = Recording::create(services, o);
  recording->start();
  EXPECT_EQ(finish(*recording, false), std::nullopt);
  EXPECT_FALSE(fs::exists(recording->tracks()));
  EXPECT_EQ(links[0]->discards(), 1);
  EXPECT_EQ(links[0]->finishes(), 0);
  EXPECT_TRUE(logged("Recording deleted"));
  EXPECT_EQ(attach(*recording, true).upload, nullptr);
  // The recording's folder goes as a whole, while the folder that holds the recordings' tracks
  // stays, empty.
  EXPECT_TRUE(fs::is_empty(files::recordingsFolder() / ".tracks"));
}

TEST_F(RecordingTest, KeptRecordingWithAFailedExportMovesTheWholeLiveFileAndWritesItsSummary) {
  Recording::Options o = options("Sync: a/b\\c");
  o.automatic = true;
  o.reason = "call detected";
  o.source = {common::CallApp::byKey("zoom"), std::nullopt};
  auto recording = Recording::create(services, o);
  recording->start();
  feedBoth(*recording, 20);
  media.emitSegment(bytesOf("more"));
  // 20 s of sound less a tail of 12.7 s leaves 7.3 s, which is logged and summarised as 7 s; the
  // cut is logged as 12 s. Both are rounded down.
  std::optional<fs::path> saved = finish(*recording, true, 12700ms, "call ended");
  // The colon, the slash and the backslash become dashes, since a slash would otherwise start a
  // new folder. The summary checked further down keeps the title as it was given.
  fs::path expected = files::recordingsFolder() / "2023-11-14 22-13 Sync- a-b-c.m4a";
  ASSERT_EQ(saved, expected);
  // Moving the file cannot shorten it, so the copy holds the waiting at the end as well, although
  // the summary gives the kept length of 7 s.
  EXPECT_EQ(readFile(expected), "initmorelast") << "untrimmed, every piece";
  EXPECT_FALSE(fs::exists(recording->liveFile()));
  std::string log = logText();
  EXPECT_NE(log.find("Recording stopped: call ended. Length 7 s (cut 12 s of waiting after the call)"),
            std::string::npos)
      << log;
  EXPECT_LT(log.find("Local copy export failed: no export here"),
            log.find("Saved on this computer: " + expected.string()));

  std::string text = readFile(recording->tracks() / "info.json");
  std::vector<std::string> keys;
  // The ordered form keeps the keys as they stand in the file, whereas nlohmann::json sorts them
  // and would hide a wrong order. The expected order is alphabetical without regard to case:
  // sorted by bytes, startReason would come before startedAt.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(text);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"app", "endedAt", "files", "language", "microphone",
                                            "seconds", "source", "startedAt",
                                            "startedAutomatically", "startReason", "stopReason",
                                            "title", "video"}));
  nlohmann::json summary = nlohmann::json::parse(text);
  EXPECT_EQ(summary["app"], "Zoom");
  EXPECT_EQ(summary["source"], "Zoom");
  EXPECT_EQ(summary["seconds"], 7);
  EXPECT_EQ(summary["language"], "auto");
  EXPECT_EQ(summary["startedAt"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(summary["startedAutomatically"], true);
  EXPECT_EQ(summary["startReason"], "call detected");
  EXPECT_EQ(summary["stopReason"], "call ended");
  EXPECT_EQ(summary["title"], "Sync: a/b\\c");
  EXPECT_EQ(summary["video"], false);
  // The path is relative to the recording's own folder, which lies inside .tracks, so two steps up
  // lead to the recordings folder. The link therefore survives a move of the recordings folder as
  // a whole.
  EXPECT_EQ(summary["files"]["both voices"], "../../2023-11-14 22-13 Sync- a-b-c.m4a");
  std::string lines = readFile(recording->tracks() / "log.txt");
  EXPECT_NE(lines.find("Recording into "), std::string::npos);
  EXPECT_NE(lines.find("Saved on this computer: "), std::string::npos);
  // The parts write to the recording's log too: the echo cleaner's last statistics are kept.
  EXPECT_NE(lines.find("Echo cleaner (end): "), std::string::npos) << lines;
  EXPECT_EQ(lines.find("Found an interrupted"), std::string::npos);
}

TEST_F(RecordingTest, KeepACopyOffWithAnUploadSkipsTheCopyAndWaitsForTheUpload) {
  Recording::Options o = options();
  o.keepLocalCopy = false;
  o.upload = {{target(true), "key"}};
  auto recording = Recording::create(services, o);
  // The marker file is there from creation on, so the wish not to keep a copy is on disk before
  // the first sound is recorded.
  EXPECT_TRUE(fs::exists(recording->tracks() / "no-local-copy"));
  recording->start();
  EXPECT_EQ(finish(*recording, true), std::nullopt);
  EXPECT_TRUE(recording->skippedLocalCopy());
  EXPECT_EQ(links[0]->finishes(), 1);
  // The upload has been told to finish but has not reported that it is done, so the pieces and the
  // marker have to stay until its outcome is known.
  EXPECT_TRUE(fs::exists(recording->liveFile()));
  EXPECT_TRUE(fs::exists(recording->tracks() / "no-local-copy"));
  nlohmann::json summary = info(*recording);
  EXPECT_EQ(summary["files"].size(), 2u);
  EXPECT_EQ(summary["pindrel"]["meetingId"], "m-7");
  EXPECT_EQ(summary["pindrel"]["server"], "https://pindrel.test");
  EXPECT_TRUE(logged("Keep a copy on this computer is off — no file in Pindrel Recordings"));
  // Going up and back down by name also checks that the recordings folder is called "Pindrel
  // Recordings", the name used in the log line above.
  EXPECT_TRUE(fs::is_empty(files::recordingsFolder() / ".." / "Pindrel Recordings" / ".tracks") ==
              false);
}

TEST_F(RecordingTest, KeepACopyOffWithTheUploadAlreadyDoneRemovesTheFolderAtOnce) {
  Recording::Options o = options();
  o.keepLocalCopy = false;
  o.upload = {{target(true), "key"}};
  auto recording = Recording::create(services, o);
  recording->start();
  // The state is set before the finish, so finishing finds the upload complete and does not have
  // to wait for a report. Nothing on this computer is needed then, not even the summary.
  links[0]->setState(UploadState::done());
  EXPECT_EQ(finish(*recording, true), std::nullopt);
  EXPECT_FALSE(fs::exists(recording->tracks()));
  EXPECT_TRUE(logged("Pindrel has the whole recording — removed the pieces from this computer"));
}

TEST_F(RecordingTest, KeepACopyOffWithAFailedUploadStartsTheRebuildAndKeepsTheFinishingSummary) {
  Recording::Options o = options();
  o.keepLocalCopy = false;
  o.upload = {{target(true), "key"}};
  auto recording = Recording::create(services, o);
  recording->start();
  // A failed upload means the pieces here are the sole whole recording. The marker has to go and
  // the rebuild has to run, although the user asked for no local copy.
  links[0]->setState(UploadState::failed("the service is gone"));
  EXPECT_EQ(finish(*recording, true), std::nullopt);
  time.runUntilIdle();
  EXPECT_TRUE(logged("Upload did not complete — saving the recording on this computer so nothing is lost"));
  EXPECT_FALSE(fs::exists(recording->tracks() / "no-local-copy"));
  // The pieces here are no media, so the rebuild keeps the live file; the finishing summary stays.
  EXPECT_TRUE(fs::exists(recording->liveFile()));
  EXPECT_EQ(info(*recording)["stopReason"], "test over");
}

TEST_F(RecordingTest, KeepACopyOffWithoutAnUploadStillMakesTheCopy) {
  Recording::Options o = options();
  o.keepLocalCopy = false;
  auto recording = Recording::create(services, o);
  recording->start();
  // With no upload there would be no recording anywhere if the copy were skipped, so the option
  // gives way and leaves no marker.
  std::optional<fs::path> saved = finish(*recording, true);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(fs::exists(recording->tracks() / "no-local-copy"));
  EXPECT_FALSE(recording->skippedLocalCopy());
}

TEST_F(RecordingTest, SecondFinishIsIgnoredAndTheFirstRunsOnce) {
  auto recording = Recording::create(services, options());
  recording->start();
  int completions = 0;
  recording->finish("first", true, 0s, [&](std::optional<fs::path>) { ++completions; });
  // Asked for before the first finishing had a chance to run its queued work, and with keep set to
  // false, so acting on it would delete what the first one is saving. Its completion is not called
  // either: a caller cannot rely on one after a finish that was ignored.
  recording->finish("second", false, 0s, [&](std::optional<fs::path>) { ++completions; });
  time.runUntilIdle();
  EXPECT_EQ(completions, 1);
  EXPECT_TRUE(fs::exists(recording->tracks())) << "the second finishing would delete it";
  EXPECT_EQ(info(*recording)["stopReason"], "first");
  std::string log = logText();
  EXPECT_NE(log.find("Recording stopped: first."), std::string::npos);
  EXPECT_EQ(log.find("Recording stopped: second."), std::string::npos);
  EXPECT_NE(log.find("Recording already finishing — stop ignored: second"), std::string::npos);
}

TEST_F(RecordingTest, SummaryFilesThatCannotBeWrittenAreLogged) {
  auto recording = Recording::create(services, options());
  recording->start();
  // A folder in the way of each file makes its rename fail.
  fs::create_directories(recording->tracks() / "info.json" / "x");
  fs::create_directories(recording->tracks() / "log.txt" / "x");
  finish(*recording, true);
  std::string log = logText();
  std::string folder = recording->tracks().string();
  EXPECT_NE(log.find("Could not write info.json in " + folder + ": "), std::string::npos) << log;
  EXPECT_NE(log.find("Could not write log.txt in " + folder + ": "), std::string::npos) << log;
}

TEST_F(RecordingTest, ShortRecordingIsKeptForAtLeastOneSecond) {
  auto recording = Recording::create(services, options());
  recording->start();
  feedBoth(*recording, 3);
  // 3 s less a tail of 30 s would be negative, so the kept length stops at 1 s. The log still
  // gives the tail as it was asked for, 30 s, and not the 2 s that could in fact be cut.
  finish(*recording, true, 30s);
  EXPECT_EQ(info(*recording)["seconds"], 1);
  EXPECT_TRUE(logged("Recording stopped: test over. Length 1 s (cut 30 s of waiting after the call)"));
}

// The captures hand the track writers buffers that wait on their queues, seconds of them on a
// loaded machine: what was handed in before the stop is the recording's, in its length, its
// summary and the local copy cut to that length.
TEST_F(RecordingTest, SoundStillQueuedAtTheStopCountsInTheKeptLength) {
  auto recording = Recording::create(services, options());
  recording->start();
  // Neither the clock nor the queues run between these appends and the finish, so the sound is
  // still waiting when the stop comes. The tracks differ in length to show that the longer one
  // counts: 20 s, not 19 s.
  recording->callTrack().append(tone(20));
  recording->micTrack().append(tone(19));
  finish(*recording, true);
  EXPECT_TRUE(logged("Recording stopped: test over. Length 20 s"));
  EXPECT_EQ(info(*recording)["seconds"], 20);
}

// The stop's keep rule reads the length before finishing: it must count the sound the tracks
// have not taken yet, or a call just over 15 s could be deleted as too short.
TEST_F(RecordingTest, TheSettledDurationCountsSoundStillQueued) {
  auto recording = Recording::create(services, options());
  recording->start();
  recording->callTrack().append(tone(20));
  recording->micTrack().append(tone(19));
  // Nothing is run before the call, so settledDuration itself has to account for the waiting
  // sound. The cast drops what is finer than a millisecond before the comparison.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(recording->settledDuration()),
            20000ms);
  finish(*recording, true);
}

TEST(RecordingFreeSpaceTest, IsWhatTheHomeFoldersFileSystemStillGivesInDecimalGigabytes) {
  TempHome home;
  // The temporary folder and /dev/shm (a memory file system of its own) have different room, so
  // a reader that ignored the home folder, or counted blocks kept for root or binary gigabytes,
  // misses one of them.
  for (const fs::path& where : {home.home(), fs::path("/dev/shm")}) {
    if (!fs::is_directory(where)) continue;
    ScopedEnv at("HOME", where.string());
    // Uses available and not free, because the latter includes blocks kept for root. HOME points
    // at the folder under test for this round of the loop and is put back at its end.
    const double expected = static_cast<double>(fs::space(where).available) / 1e9;
    // Other programs may write between the two readings, so 1 percent and a further 0.001 GB are
    // allowed. A binary gigabyte would be about 7 percent off and still be noticed, as long as
    // there is more than a trace of free space.
    EXPECT_NEAR(Recording::freeGB(), expected, 0.01 * expected + 0.001) << where;
  }
  ScopedEnv missing("HOME", (home.root() / "no such folder").string());
  // A home folder that does not exist gives 0 instead of an exception, so callers need no handler
  // of their own but cannot tell it from a full disk.
  EXPECT_EQ(Recording::freeGB(), 0.0);
}

TEST(StopLineTest, CutPartOnlyWithATail) {
  // 754.9 s is written as 754: the seconds are cut, not rounded. The length passed in is the kept
  // one already, so in the next case 30 s stays 30 s and the tail is mentioned without being taken
  // off again.
  EXPECT_EQ(stopLine("app quit", 754900ms, 0s), "Recording stopped: app quit. Length 754 s");
  EXPECT_EQ(stopLine("call ended", 30s, 12700ms),
            "Recording stopped: call ended. Length 30 s (cut 12 s of waiting after the call)");
  // 10 s less 12.7 s falls below the floor of 1 s, while 20 s less 5 s gives a plain 15 s.
  EXPECT_EQ(keptLength(10s, 12700ms), 1s);
  EXPECT_EQ(keptLength(20s, 5s), 15s);
}

// ---------------------------------------------------------------------------------------------
// Video

class RecordingVideoTest : public RecordingTest {
 protected:
  // Starting also looks for the meeting window, so a test has to set the screen's windows,
  // permission and failures before calling this.
  std::shared_ptr<Recording> videoRecording(common::AudioSource source) {
    Recording::Options o = options();
    o.video = true;
    o.source = std::move(source);
    auto recording = Recording::create(services, o);
    recording->start();
    return recording;
  }
  static common::AudioSource zoom() { return {common::CallApp::byKey("zoom"), std::nullopt}; }
  platform::media::PixelBufferPool pool;
  platform::media::Picture picture() {
    auto buffer = pool.take();
    buffer->fillBlack();
    buffer->data()[0] = 7;  // not the filler's black frame
    return buffer;
  }
  // Pictures of the window that reached the writer.
  int windowFramesWritten(const platform::media::Picture& of) {
    int n = 0;
    for (const auto& frame : media.video()) n += frame.picture == of;
    return n;
  }
};

TEST_F(RecordingVideoTest, WithoutVideoNoOperationActs) {
  screen.setWindows({screenWindow(1, "us.zoom.xos", "Zoom Meeting")});
  auto recording = Recording::create(services, options());
  recording->start();
  recording->findMeetingWindow();
  recording->chooseWindow(1);
  recording->recheckMeetingWindow();
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::off);
  EXPECT_EQ(screen.runningStreams(1), 0);
  // The meeting window is there to be found, so a count of zero shows that the operations stop
  // before they ask the screen.
  EXPECT_EQ(screen.listings(), 0);
}

TEST_F(RecordingVideoTest, WithoutPermissionTheVideoStaysBlack) {
  screen.setCaptureAllowed(false);
  auto recording = videoRecording(zoom());
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::noPermission);
  EXPECT_TRUE(logged("Video: no Screen Recording permission — the video stays black, sound is recorded"));
  recording->recheckMeetingWindow();
  // The check does not list windows without permission, so no amount of rechecking turns the video
  // on in this state.
  EXPECT_EQ(screen.listings(), 0);
}

TEST_F(RecordingVideoTest, SearchTakesTheMeetingWindowAndTheCheckKeepsIt) {
  screen.setWindows({screenWindow(1, "com.google.Chrome", "News"),
                     screenWindow(2, "us.zoom.xos", "Zoom Meeting")});
  auto recording = videoRecording(zoom());
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::recording);
  EXPECT_EQ(screen.runningStreams(2), 1);
  recording->recheckMeetingWindow();
  // A second stream of the same window here would mean that the check had started the capture anew
  // instead of recognising it.
  EXPECT_EQ(screen.runningStreams(2), 1);
  auto frame = picture();
  screen.pushFrame(2, {platform::FrameStatus::complete, frame});
  time.runUntilIdle();
  EXPECT_EQ(windowFramesWritten(frame), 1);
}

TEST_F(RecordingVideoTest, NoMeetingWindowUntilTheUserChoosesOne) {
  screen.setWindows({screenWindow(1, "com.google.Chrome", "News")});
  auto recording = videoRecording({});
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::noWindow);
  EXPECT_TRUE(logged("Video: meeting window not found for All sounds — choose a window in the source menu"));
  // A window that is not in the list leaves the state as it was and is reported in the log, so the
  // user can still choose another one.
  recording->chooseWindow(99);
  EXPECT_TRUE(logged("Video: window 99 is gone"));
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::noWindow);
  recording->chooseWindow(1);
  EXPECT_TRUE(recording->userChoseWindow());
  EXPECT_EQ(recording->videoState(), (VideoState{VideoState::Kind::recording, "Google Chrome — News"}));
  // A meeting window appearing later does not take over the user's choice.
  screen.setWindows({screenWindow(1, "com.google.Chrome", "News"),
                     screenWindow(2, "us.zoom.xos", "Zoom Meeting")});
  // The Zoom window matches the search and would be taken by a recording that had found its own
  // window. The user's choice has to switch that search off.
  recording->recheckMeetingWindow();
  EXPECT_EQ(screen.runningStreams(1), 1);
  EXPECT_EQ(screen.runningStreams(2), 0);
}

TEST_F(RecordingVideoTest, CheckFollowsTheMeetingToANewWindowAndOnlyTheNewestCaptureRuns) {
  common::AudioSource chrome{common::CallApp::byKey("chrome"), std::nullopt};
  screen.setWindows({screenWindow(1, "com.google.Chrome", "Meet - abc-defg-hij")});
  auto recording = videoRecording(chrome);
  ASSERT_EQ(screen.runningStreams(1), 1);
  // The tab moved: the old window no longer shows the meeting, a new one does.
  screen.setWindows({screenWindow(1, "com.google.Chrome", "News"),
                     screenWindow(2, "com.google.Chrome", "Meet - abc-defg-hij")});
  // Window 1 is still open but its title has changed, so the check has to go by what a window
  // shows and not by its mere existence. The old stream has to end, or pictures of two windows
  // would reach the writer.
  recording->recheckMeetingWindow();
  EXPECT_EQ(screen.runningStreams(1), 0);
  EXPECT_EQ(screen.runningStreams(2), 1);
  EXPECT_TRUE(logged("Video: switching to the meeting window “Google Chrome — Meet - abc-defg-hij”"));
}

TEST_F(RecordingVideoTest, WithoutAMeetingTitleTheLargerWindowOfTheApplicationIsRecordedAndKept) {
  common::AudioSource slack{common::CallApp::byKey("slack"), std::nullopt};
  // No title here tells of a meeting, so the size decides: 1400 by 900 wins over 800 by 600.
  screen.setWindows({screenWindow(1, "com.tinyspeck.slackmacgap", "general", 800, 600),
                     screenWindow(2, "com.tinyspeck.slackmacgap", "random", 1400, 900)});
  auto recording = videoRecording(slack);
  EXPECT_EQ(screen.runningStreams(2), 1);
  recording->recheckMeetingWindow();
  EXPECT_EQ(screen.runningStreams(2), 1) << "no match: the capture is kept";
}

TEST_F(RecordingVideoTest, AllSoundsFindsABrowsersMeetingByItsTitleAndKeepsIt) {
  screen.setWindows({screenWindow(4, "com.google.Chrome", "Zoom Meeting")});
  auto recording = videoRecording({});
  EXPECT_EQ(screen.runningStreams(4), 1);
  recording->recheckMeetingWindow();
  EXPECT_EQ(screen.runningStreams(4), 1);
  // Changing to all sounds again, or to all sounds from an application, leaves the video alone.
  int listings = screen.listings();
  recording->changeSource({common::CallApp::byKey("zoom"), std::nullopt});
  // Changing to an application searches the windows again, which shows as a further listing.
  // Changing back to all sounds must not, or it could take the video away from the window being
  // recorded.
  EXPECT_GT(screen.listings(), listings);
  listings = screen.listings();
  recording->changeSource({});
  EXPECT_EQ(screen.listings(), listings);
}

TEST_F(RecordingVideoTest, FailedCaptureIsRetriedByTheCheck) {
  screen.setWindows({screenWindow(2, "us.zoom.xos", "Zoom Meeting")});
  // Fails one start only, so the check that follows finds the same window and gets its capture
  // running.
  screen.failNextStart(2, "window server said no");
  auto recording = videoRecording(zoom());
  EXPECT_EQ(recording->videoState(), (VideoState{VideoState::Kind::failed, "window server said no"}));
  EXPECT_TRUE(logged("Video failed to start: window server said no"));
  recording->recheckMeetingWindow();
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::recording);
}

TEST_F(RecordingVideoTest, AfterVideoIsTurnedOffNoPictureOfTheWindowComesBack) {
  screen.setWindows({screenWindow(2, "us.zoom.xos", "Zoom Meeting")});
  auto recording = videoRecording(zoom());
  auto frame = picture();
  screen.pushFrame(2, {platform::FrameStatus::complete, frame});
  recording->stopVideo();
  screen.pushFrame(2, {platform::FrameStatus::complete, frame});
  time.advance(5s);  // the filler runs
  int written = windowFramesWritten(frame);
  // The first picture may or may not have reached the writer before the video was turned off, so
  // both 0 and 1 are right. A count of 2 would mean that the second push or the filler had brought
  // the window back.
  EXPECT_LE(written, 1);
  // Every filler frame after the stop is black, never the window's held picture.
  auto frames = media.video();
  ASSERT_FALSE(frames.empty());
  EXPECT_NE(frames.back().picture, frame);
  EXPECT_EQ(recording->videoState().kind, VideoState::Kind::off);
  EXPECT_TRUE(logged("Video: turned off by user (the rest of the video is black)"));
  // A meeting window opening later changes nothing.
  screen.setWindows({screenWindow(2, "us.zoom.xos", "Zoom Meeting"), screenWindow(3, "us.zoom.xos", "Zoom Meeting")});
  recording->recheckMeetingWindow();
  EXPECT_EQ(screen.runningStreams(3), 0);
  time.advance(5s);
  // Compared with the count taken right after the stop, so a late repeat of the held picture would
  // be noticed however many were written before.
  EXPECT_EQ(windowFramesWritten(frame), written);
}

TEST_F(RecordingVideoTest, CaptureStartedWhilePausedDeliversNothingUntilResume) {
  screen.setWindows({screenWindow(1, "com.google.Chrome", "News")});
  auto recording = videoRecording({});
  recording->pause();
  recording->chooseWindow(1);
  auto frame = picture();
  screen.pushFrame(1, {platform::FrameStatus::complete, frame});
  time.runUntilIdle();
  EXPECT_EQ(windowFramesWritten(frame), 0);
  recording->resume();
  screen.pushFrame(1, {platform::FrameStatus::complete, frame});
  time.runUntilIdle();
  // The same picture is pushed twice, so a count of 1 also shows that the one from the pause was
  // dropped and not kept back for the resume, which would make it 2.
  EXPECT_EQ(windowFramesWritten(frame), 1);
}

TEST_F(RecordingVideoTest, FinishingStopsTheCapture) {
  screen.setWindows({screenWindow(2, "us.zoom.xos", "Zoom Meeting")});
  auto recording = videoRecording(zoom());
  ASSERT_EQ(screen.runningStreams(2), 1);
  std::optional<fs::path> saved = finish(*recording, true);
  EXPECT_EQ(screen.runningStreams(2), 0);
  ASSERT_TRUE(saved);
  // A recording with video is saved as .mp4 and listed under a key of its own, while one with
  // sound only becomes .m4a under "both voices".
  EXPECT_EQ(saved->extension(), ".mp4");
  EXPECT_EQ(info(*recording)["files"]["video with both voices"], "../../" + saved->filename().string());
}

}  // namespace
}  // namespace pindrel::recording
