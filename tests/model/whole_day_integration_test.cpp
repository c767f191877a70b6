// A whole working day on virtual time: the call detector reading the simulated hardware's
// processes, the model and the real recording engine, the real account and uploader against the
// web-service double. Three calls (one started and stopped by itself, one offered and accepted,
// one ended by closing its meeting tab), the service going away during the second and coming
// back; at the end every recording is on the service and in the recordings folder, and nothing
// is left behind.

#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <thread>

#include "model/engine_model_fixture.h"
#include "model/call_detector.h"

namespace pindrel::model::testing {
namespace {

using platform::audio_hw::SimulatedAudioHardware;

constexpr platform::audio_hw::ObjectID kZoomObject = 0x10;
constexpr platform::audio_hw::ObjectID kChromeObject = 0x11;

class WholeDayTest : public EngineModelTest {
 protected:
  ~WholeDayTest() override {
    fedRecording.reset();
    calls.clear();
  }

  // An application's audio process as the hardware lists it from now on, in place of its last
  // listing.
  void process(platform::audio_hw::ObjectID id, std::int32_t pid, const std::string& bundleID,
               bool mic) {
    listed[id] = SimulatedAudioHardware::Process{id, pid, bundleID, mic, true};
    hardware.clear();
    for (const auto& [object, entry] : listed) hardware.addProcess(entry);
  }

  // The day moves on by `span` in 100 ms steps, or until `until` holds; a running recording
  // hears a tone on both tracks. The service answers on real time, so each step also gives it a
  // moment (a slow answer only makes a meeting come late, which the day survives too).
  bool live(platform::Duration span, const std::function<bool()>& until = nullptr) {
    for (platform::Duration passed{0}; passed < span; passed += 100ms) {
      if (until && until()) return true;
      std::shared_ptr<ModelRecording> running = model->recording();
      if (running && running != fedRecording) {
        fedRecording = running;
        fed = 0;
        fedFrom = time.clock().steadyNow();
        calls.push_back(running);
      }
      if (running) {
        feed(dynamic_cast<EngineRecording&>(*running).engine(), fed, fedFrom);
        fed += kRate / 10;
      }
      time.advance(100ms);
      std::this_thread::sleep_for(500us);
    }
    return until && until();
  }
  bool recordingRuns() { return model->recording() != nullptr; }

  std::string logText() {
    log.flush();
    std::ifstream in(home.stateHome() / "recorder.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits for the finishing to end, on virtual time moving with the service's real answers.
  bool finished() {
    return runUntil([&] { return model->phase().get() == Phase::done; }, 100ms);
  }

  std::map<platform::audio_hw::ObjectID, SimulatedAudioHardware::Process> listed;
  std::shared_ptr<ModelRecording> fedRecording;
  std::int64_t fed = 0;
  platform::SteadyTime fedFrom;
  // Every recording, in the order they began (a meeting that answers late attaches its upload
  // after the start).
  std::vector<std::shared_ptr<ModelRecording>> calls;
};

TEST_F(WholeDayTest, ThreeCallsAllReachTheServiceAndTheFolderThroughAnOutage) {
  connect();
  model->setAutoRecord(true);
  model->start();

  // 1. Zoom takes the microphone: recorded by itself, stopped by itself once it lets go.
  process(kZoomObject, 700, "us.zoom.xos", true);
  // Held for 3 s, then the meeting asked for, at most 3 s.
  ASSERT_TRUE(live(8s, [&] { return recordingRuns(); })) << logText();
  EXPECT_TRUE(model->recording()->automatic());
  EXPECT_TRUE(trace.has("notify call-started: Zoom"));
  live(16s);
  process(kZoomObject, 700, "us.zoom.xos", false);
  EXPECT_TRUE(live(12s, [&] { return !recordingRuns(); })) << logText();
  ASSERT_TRUE(finished()) << logText();
  const std::optional<Saved> first = model->lastSaved().get();
  ASSERT_TRUE(first && first->file);

  // 2. Automatic recording off: the next call is offered, and the user accepts it. The service
  // goes away in the middle and comes back before the user stops.
  model->setAutoRecord(false);
  live(10s);
  process(kZoomObject, 700, "us.zoom.xos", true);
  ASSERT_TRUE(live(5s, [&] { return model->callOffer().get().has_value(); })) << logText();
  const CallDetector::Call offered = *model->callOffer().get();
  model->setCallOffer(std::nullopt);
  model->autoStart(offered, true);
  ASSERT_TRUE(live(4s, [&] { return recordingRuns(); })) << logText();
  live(3s);
  // The service is gone for longer than a piece takes: what is cut meanwhile waits on disk.
  service.stopListening();
  EXPECT_TRUE(live(12s, [&] { return model->upload().get() != recording::UploadState::sending(); }));
  live(4s);
  service.startListening();
  live(3s);
  model->stop("Stop pressed", true, 0s);
  process(kZoomObject, 700, "us.zoom.xos", false);
  ASSERT_TRUE(finished()) << logText();
  const std::optional<Saved> second = model->lastSaved().get();
  ASSERT_TRUE(second && second->file);

  // 3. A meeting in the browser, recorded by itself, ended by closing its tab.
  model->setAutoRecord(true);
  live(10s);
  tabs = BrowserTabs::Meeting{"Google Meet", "https://meet.google.com/abc-defg-hij",
                              "Meet – abc-defg-hij"};
  process(kChromeObject, 800, "com.google.Chrome", true);
  ASSERT_TRUE(live(8s, [&] { return recordingRuns(); })) << logText();
  live(16s);
  tabs = BrowserTabs::NoMeeting{1};
  EXPECT_TRUE(live(10s, [&] { return !recordingRuns(); })) << logText();
  ASSERT_TRUE(finished()) << logText();
  const std::optional<Saved> third = model->lastSaved().get();
  ASSERT_TRUE(third && third->file);

  // Every recording is on the service, whole and finished.
  const std::vector<pindrel::testing::DoubleMeeting> meetings = service.meetings();
  ASSERT_EQ(meetings.size(), 3u);
  ASSERT_EQ(calls.size(), 3u);
  std::set<std::string> startedBy;
  for (std::size_t i = 0; i < meetings.size(); ++i) {
    SCOPED_TRACE("meeting " + meetings[i].id);
    startedBy.insert(meetings[i].startedBy);
    EXPECT_TRUE(meetings[i].finished);
    const std::shared_ptr<recording::UploadLink> upload = calls[i]->uploader();
    ASSERT_NE(upload, nullptr);
    EXPECT_EQ(upload->state(), recording::UploadState::done());
    const std::int64_t written = upload->writtenCount();
    EXPECT_GE(written, 3);  // the header and two 6 s pieces at least
    EXPECT_EQ(static_cast<std::int64_t>(meetings[i].pieces.size()), written);
    for (int number = 1; number <= written; ++number) {
      EXPECT_TRUE(meetings[i].pieces.count(number)) << "piece " << number;
    }
  }
  EXPECT_EQ(startedBy, (std::set<std::string>{"auto", "app"}));

  // And in the recordings folder, the three of them, each with its own name.
  std::set<fs::path> files;
  for (const auto& entry : fs::directory_iterator(recording::files::recordingsFolder())) {
    if (entry.is_regular_file()) files.insert(entry.path());
  }
  EXPECT_EQ(files, (std::set<fs::path>{*first->file, *second->file, *third->file}));
  for (const fs::path& file : files) EXPECT_GT(fs::file_size(file), 20000u) << file;

  // Nothing is left behind: each working folder holds only the tracks and the summary, and no
  // recording waits to be rebuilt or uploaded.
  for (const auto& entry : fs::directory_iterator(recording::files::tracksFolder())) {
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_TRUE(fs::exists(entry.path() / "info.json"));
    EXPECT_FALSE(fs::exists(entry.path() / "live.mp4"));
    EXPECT_FALSE(fs::exists(entry.path() / "upload"));
  }
  EXPECT_EQ(recording::Rebuilder::unfinishedDirs(), std::vector<fs::path>{});
  EXPECT_EQ(service::Uploader::pendingDirs(), std::vector<fs::path>{});
}

}  // namespace
}  // namespace pindrel::model::testing
