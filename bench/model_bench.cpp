// The recorder model's share of one core while a recording runs and nothing else changes: the
// ten ticks of one second (levels, the 1 s step with the upload state), over fakes of the engine
// and the service, so that only the model's own work is measured; and one tick over the real
// engine's recording (its meters' and the microphone capture's locks) or the setup screen's
// sound check, on simulated audio hardware.

#include <benchmark/benchmark.h>

#include <memory>

#include "core_share.h"
#include "common/log.h"
#include "common/pindrel_host.h"
#include "model/engine_services.h"
#include "model/recorder_model.h"
#include "platform/desktop/workspace.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/virtual_time.h"
#include "support/model_fakes.h"
#include "support/simulated_audio.h"
#include "support/temp_home.h"

namespace pindrel::bench {
namespace {

using namespace std::chrono_literals;

// What the model reaches beside the recordings, as fakes.
struct ModelFakes {
  explicit ModelFakes(platform::Runtime& time) : account(trace, time) {}
  testing::Trace trace;
  testing::FakeAccount account;
  testing::FakeUploadStatics uploads{trace};
  testing::FakeProcessList processes;
  testing::FakeNotifier notifier{trace};
  testing::FakeReveal reveal{trace};
};

// What every rig of the model runs on: virtual time, a home of its own, its log and settings.
struct RigBasics {
  platform::VirtualRuntime time;
  testing::TempHome home;
  recording::Log log{home.root() / "bench.log", time.clock(), -1};
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  common::PindrelHost host{common::PindrelHost::builtIn(), defaults};
};

struct ModelRig : RigBasics {
  ModelFakes fakes{time};
  testing::FakeRecordingFactory recordings{fakes.trace, time};
  platform::RecordingWorkspace workspace;
  std::unique_ptr<model::RecorderModel> model;

  explicit ModelRig(bool panelVisible) {
    fakes.account.connected = false;
    auto detector = std::make_unique<model::CallDetector>(time, log);
    detector->processSource = [this] { return fakes.processes.list; };
    model = std::make_unique<model::RecorderModel>(
        model::RecorderModel::Services{time, defaults, log, recordings, fakes.account,
                                       fakes.uploads, fakes.processes, fakes.notifier,
                                       fakes.reveal, workspace, host,
                                       home.home() / ".tracks"},
        std::move(detector));
    model->setPanelVisible(panelVisible);
    model->start();
    model->manualStart("Bench", std::nullopt, "bench",
                       model::Upload{testing::meeting("m1").target, "key"}, false);
    time.advance(1s);
  }
};

void BM_ModelTicksOfOneSecondWhileRecording(benchmark::State& state) {
  ModelRig rig(state.range(0) != 0);
  double cpu = 0;
  for (auto _ : state) {
    const double before = processCpuSeconds();
    for (int tick = 0; tick < 10; ++tick) rig.model->tick();
    cpu += processCpuSeconds() - before;
  }
  // CPU seconds per second of recording, as a share of one core.
  state.counters["core_share"] = cpu / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ModelTicksOfOneSecondWhileRecording)->Arg(0)->Arg(1)->ArgName("panel_visible");

// The model over the real engine on simulated hardware, sound only, with nothing to upload to.
struct EngineModelRig : RigBasics {
  testing::SimulatedAudio audio{time, log};
  model::EngineRecordingFactory recordings{audio.services};
  model::EngineSoundChecks soundChecks{audio.services};
  ModelFakes fakes{time};
  testing::FakePermissions permissions;
  platform::RecordingWorkspace workspace;
  std::unique_ptr<model::RecorderModel> model;

  // A recording, or the setup screen's sound check.
  EngineModelRig(bool panelVisible, bool recording) {
    fakes.account.connected = false;
    defaults.set("recordVideo", false);
    defaults.set("callAudioAllowed", true);
    auto detector = std::make_unique<model::CallDetector>(time, log);
    detector->processSource = [this] { return fakes.processes.list; };
    model = std::make_unique<model::RecorderModel>(
        model::RecorderModel::Services{time, defaults, log, recordings, fakes.account,
                                       fakes.uploads, fakes.processes, fakes.notifier,
                                       fakes.reveal, workspace, host,
                                       home.home() / ".tracks", &permissions, &soundChecks},
        std::move(detector));
    model->start();
    model->setPanelVisible(panelVisible);
    if (recording) {
      model->manualStart("Bench", std::nullopt, "bench", std::nullopt, false);
    } else {
      model->setPhase(model::Phase::setup);
      model->updateSoundCheck();
    }
    time.advance(1s);
  }
  ~EngineModelRig() {
    if (model->recording()) {
      model->stop("bench", true, platform::Duration(0));
      time.advance(1s);
    }
    model.reset();
    time.shutdown();
  }
};

// One tick of the 0.1 s timer, the coarse steps included at their share.
void BM_ModelTickOverTheEngine(benchmark::State& state) {
  EngineModelRig rig(state.range(0) != 0, state.range(1) != 0);
  for (auto _ : state) rig.model->tick();
}
BENCHMARK(BM_ModelTickOverTheEngine)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({1, 0})
    ->ArgNames({"panel_visible", "recording"});

}  // namespace
}  // namespace pindrel::bench
