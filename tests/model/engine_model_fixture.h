#pragma once
// The real model over the real recording engine (simulated audio hardware, whose processes the
// real call detector reads; FFmpeg's writer and export), the real account and uploader against
// the web-service double, on virtual time; the test feeds the tracks their sound.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <thread>

#include "common/log.h"
#include "common/pindrel_host.h"
#include "model/engine_services.h"
#include "model/recorder_model.h"
#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/desktop/keychain.h"
#include "platform/desktop/workspace.h"
#include "platform/media/media_export.h"
#include "platform/net/http.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/virtual_time.h"
#include "recording/audio_capture.h"
#include "recording/audio_queries.h"
#include "recording/rebuild.h"
#include "recording/recording_files.h"
#include "recording/track_writer.h"
#include "service/account.h"
#include "service/device_api.h"
#include "service/keychains.h"
#include "service/uploader.h"
#include "support/model_fakes.h"
#include "support/service_double.h"
#include "support/simulated_audio.h"
#include "support/stamped_tone.h"
#include "support/temp_home.h"

namespace pindrel::model::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pindrel::testing::ServiceCall;

constexpr std::int32_t kOwnPid = 4242;
constexpr int kRate = 48000;
const common::PindrelHost::Addresses kNowhere = {
    "https://one.pindrel.example", "https://two.pindrel.example", "https://three.pindrel.example"};

class EngineModelTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  pindrel::testing::TempHome home;
  pindrel::testing::ScopedEnv zone{"TZ", "UTC"};
  pindrel::testing::ServiceDouble service;
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  recording::Log log{home.stateHome() / "recorder.log", time.clock(), -1};
  common::PindrelHost host{kNowhere, defaults};
  std::unique_ptr<platform::HttpSession> session = platform::makeSession({}, time.clock());
  platform::MemoryKeychain keychain;
  service::DeviceKeychain deviceKeys{keychain, false};
  service::UploadKeychain uploadKeys{keychain};
  service::DeviceApi api{host, *session};
  platform::RecordingWorkspace workspace;
  service::Account account{
      service::Account::Parts{time, api, deviceKeys, defaults, log, host, workspace, false}};

  // The engine on hardware without devices: the sound is fed to the tracks by the test.
  pindrel::testing::SimulatedAudio audio{time, log, kOwnPid};
  platform::audio_hw::SimulatedAudioHardware& hardware = audio.hardware;
  recording::AudioQueries& queries = audio.queries;
  recording::Rebuilder rebuilder{time, log, platform::ffmpegExporter()};
  service::Uploader::Services uploaderServices{
      time, uploadKeys, host, log, *session,
      [this](const fs::path& dir, bool success) { rebuilder.afterUpload(dir, success); }};
  recording::RecordingServices& recordingServices = withUploads(audio.services);

  EngineRecordingFactory recordings{recordingServices};
  AccountMeetings meetings{account};
  UploaderStatics statics{uploaderServices};
  HardwareProcessList processes{queries};
  pindrel::testing::Trace trace;
  pindrel::testing::FakeNotifier notifier{trace};
  pindrel::testing::FakeReveal reveal{trace};
  // What the browsers' tabs show.
  BrowserTabs::Result tabs = BrowserTabs::NoMeeting{0};
  std::unique_ptr<RecorderModel> model;

  EngineModelTest() {
    defaults.set("recordVideo", false);
    auto detector = std::make_unique<CallDetector>(time, log);
    detector->myPID = kOwnPid;
    detector->processSource = [this] { return queries.processes(); };
    detector->tabSource = [this](const common::CallApp&, BrowserTabs::Completion done) {
      done(tabs);
    };
    model = std::make_unique<RecorderModel>(
        RecorderModel::Services{time, defaults, log, recordings, meetings, statics, processes,
                                notifier, reveal, workspace, host, recording::files::tracksFolder()},
        std::move(detector));
  }

  // The recordings' uploads go to the service double; a finished one is the rebuilder's.
  recording::RecordingServices& withUploads(recording::RecordingServices& services) {
    services.makeUpload = [this](const common::UploadTarget& target, const std::string& key,
                                 const fs::path& dir) {
      return std::static_pointer_cast<recording::UploadLink>(
          service::Uploader::create(uploaderServices, target, key, dir));
    };
    services.afterUpload = [this](const fs::path& dir, bool success) {
      rebuilder.afterUpload(dir, success);
    };
    return services;
  }

  ~EngineModelTest() override {
    model.reset();
    EXPECT_TRUE(service.violations().empty()) << ::testing::PrintToString(service.violations());
  }

  // Runs the main loop, moving virtual time by `step` each turn, until `done` holds; false after
  // `limit` of real time (the double answers on real threads).
  bool runUntil(const std::function<bool()>& done, platform::Duration step = 0s,
                std::chrono::seconds limit = 60s) {
    const auto giveUp = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < giveUp) {
      time.advance(step);
      if (done()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  void connect() {
    service.grantCode("code-1", "device-key-1");
    account.connect();
    account.handleConnected({{"code", "code-1"}, {"state", account.state()},
                             {"server", service.baseAddress()}});
    ASSERT_TRUE(runUntil([&] { return !account.connecting().get(); }));
    ASSERT_TRUE(account.isConnected());
  }

  // 100 ms of a tone on both tracks, stamped where it would have been captured.
  void feed(recording::Recording& engine, std::int64_t fed, platform::SteadyTime startedAt) {
    for (recording::TrackWriter* track : {&engine.callTrack(), &engine.micTrack()}) {
      track->append(pindrel::testing::stampedTone(fed, 4800, startedAt));
    }
  }
};

}  // namespace pindrel::model::testing
