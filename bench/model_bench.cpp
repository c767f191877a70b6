// The recorder model's share of one core while a recording runs and nothing else changes: the
// ten ticks of one second (levels, the 1 s step with the upload state), over fakes of the engine
// and the service, so that only the model's own work is measured.

#include <benchmark/benchmark.h>

#include <memory>

#include "core_share.h"
#include "common/log.h"
#include "common/pindrel_host.h"
#include "model/recorder_model.h"
#include "platform/desktop/workspace.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/virtual_time.h"
#include "support/model_fakes.h"
#include "support/temp_home.h"

namespace pindrel::bench {
namespace {

using namespace std::chrono_literals;

struct ModelRig {
  platform::VirtualRuntime time;
  testing::TempHome home;
  recording::Log log{home.root() / "bench.log", time.clock(), -1};
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  common::PindrelHost host{common::PindrelHost::builtIn(), defaults};
  testing::Trace trace;
  testing::FakeRecordingFactory recordings{trace, time};
  testing::FakeAccount account{trace, time};
  testing::FakeUploadStatics uploads{trace};
  testing::FakeProcessList processes;
  testing::FakeNotifier notifier{trace};
  testing::FakeReveal reveal{trace};
  platform::RecordingWorkspace workspace;
  std::unique_ptr<model::RecorderModel> model;

  explicit ModelRig(bool panelVisible) {
    account.connected = false;
    auto detector = std::make_unique<model::CallDetector>(time, log);
    detector->processSource = [this] { return processes.list; };
    model = std::make_unique<model::RecorderModel>(
        model::RecorderModel::Services{time, defaults, log, recordings, account, uploads,
                                       processes, notifier, reveal, workspace, host,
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

}  // namespace
}  // namespace pindrel::bench
