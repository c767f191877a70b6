#pragma once
// A recorder model on virtual time over the fakes of support/model_fakes.h and a real call
// detector fed by a scripted process list; everything it does lands in one trace.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/call_app.h"
#include "common/log.h"
#include "model/recorder_model.h"
#include "platform/desktop/workspace.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/virtual_time.h"
#include "support/log_lines.h"
#include "support/model_fakes.h"
#include "support/temp_home.h"

namespace pindrel::model::testing {

using namespace std::chrono_literals;
using common::CallApp;
using pindrel::testing::FakeRecording;
using pindrel::testing::meeting;
using recording::AudioProcess;

inline CallApp app(std::string_view key) { return *CallApp::byKey(key); }

class ModelTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  pindrel::testing::TempHome home;
  pindrel::testing::ScopedEnv zone{"TZ", "UTC"};  // titles carry the local time
  recording::Log log{home.root() / "model.log", time.clock(), -1};
  pindrel::testing::LogLines logged{log};
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  pindrel::testing::Trace trace;
  pindrel::testing::FakeRecordingFactory recordings{trace, time};
  pindrel::testing::FakeAccount account{trace, time};
  pindrel::testing::FakeUploadStatics uploads{trace};
  pindrel::testing::FakeProcessList processes;
  pindrel::testing::FakeNotifier notifier{trace};
  pindrel::testing::FakeReveal reveal{trace};
  pindrel::testing::FakePermissions permissions;
  pindrel::testing::FakeSoundChecks soundChecks{trace};
  platform::RecordingWorkspace workspace;
  common::PindrelHost host{common::PindrelHost::builtIn(), defaults};
  std::unique_ptr<RecorderModel> model;
  platform::SteadyTime startedAt = time.clock().steadyNow();

  ModelTest() {
    account.connected = false;
    defaults.set("callAudioAllowed", true);
  }

  // A model over `store` and `checks` (the fixture's own defaults and fake sound checks unless
  // given).
  void make(platform::Defaults* store = nullptr, SoundCheckFactory* checks = nullptr) {
    auto detector = std::make_unique<CallDetector>(time, log);
    detector->myPID = 4242;
    detector->processSource = [this] { return processes.list; };
    detector->tabSource = [](const CallApp&, BrowserTabs::Completion done) {
      done(BrowserTabs::NoMeeting{0});
    };
    model = std::make_unique<RecorderModel>(
        RecorderModel::Services{time, store ? *store : defaults, log, recordings, account, uploads, processes,
                                notifier, reveal, workspace, host, home.home() / "Pindrel Recordings" / ".tracks",
                                &permissions, checks ? checks : &soundChecks},
        std::move(detector));
    model->showPanel = [this] { trace.add("panel show"); };
    model->hidePanel = [this] { trace.add("panel hide"); };
  }
  void start() {
    if (!model) make();
    startedAt = time.clock().steadyNow();
    model->start();
    time.runUntilIdle();
    trace.take();
  }

  void advance(platform::Duration span) { time.advance(span); }
  // To whole second `second` since start().
  void until(int second) {
    time.advance(startedAt + std::chrono::seconds(second) - time.clock().steadyNow());
  }

  // A call application on the microphone, as the detector sees it.
  void onMic(std::string bundleID, bool mic = true) {
    processes.list = {AudioProcess{7, 700, std::move(bundleID), mic, mic}};
  }
  static CallDetector::Call zoomCall() {
    return CallDetector::Call{app("zoom"), std::nullopt, std::nullopt, "Zoom is in a call"};
  }

  FakeRecording& last() { return recordings.last(); }
  std::shared_ptr<pindrel::testing::FakeUploadLink> lastUpload() { return last().fakeUpload(); }
  // A meeting answer `after` the request.
  void answer(platform::Duration after, service::Outcome<service::Meeting> outcome) {
    account.answers.push_back({after, std::move(outcome)});
  }
  std::vector<std::string> events() { return trace.take(); }
  std::vector<std::string> lines() { return logged.take(); }
  bool logHas(const std::string& line) { return logged.count(line) > 0; }
};

}  // namespace pindrel::model::testing
