// The floating panel shown during a recording, on a real X server (Xvfb, the tests' desktop
// session): the share of a core this process spends, and the X server beside it, while the levels
// change ten times a second (as the model's tick publishes them with the panel visible) and the
// timer once a second. The view gets what the panel's host hands it: the levels alone ten times
// a second, a whole new state once a second.
//
// Figures: core_share (target <= 0.01), xserver_core_share (the X server's work for our
// repaints), repaints_per_s. Run with QT_SCALE_FACTOR=2 for a panel of twice the pixels.
//
// Variants: /0 the recording screen with the panel shown; /1 the same with the panel hidden (the
// model then publishes no levels, only the seconds); /2 the finishing screen shown (its spinner
// turning).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QEvent>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core_share.h"
#include "panel/panel_view.h"
#include "process_figures.h"
#include "shell/panel_window.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"
#include "support/temp_home.h"

namespace {

using namespace std::chrono_literals;
using namespace pindrel;

// The Xvfb this process started (the desktop session's), found among the processes by its parent.
pid_t ourXServer() {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto open = text.find('(');
    const auto close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != "Xvfb") continue;
    std::istringstream rest(text.substr(close + 2));
    std::string stateField;
    pid_t parent = 0;
    rest >> stateField >> parent;
    if (parent == ::getpid()) return static_cast<pid_t>(std::stoi(name));
  }
  return -1;
}

// Counts a widget's repaints.
class PaintCounter final : public QObject {
 public:
  int paints = 0;
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() == QEvent::Paint) ++paints;
    return false;
  }
};

panel::PanelState recordingState() {
  panel::PanelState s;
  s.phase = model::Phase::recording;
  s.micPermission = s.callPermission = s.screenPermission = model::Permission::ok;
  s.title = "Weekly client sync";
  s.seconds = 1860;
  s.source = {common::CallApp::byKey("zoom"), std::nullopt};
  s.upload = recording::UploadState::sending();
  s.accountEmail = "ana@example.com";
  return s;
}

void BM_PanelDuringARecording(benchmark::State& state) {
  const int variant = static_cast<int>(state.range(0));
  testing::TempHome home;
  testing::DesktopSession session(home);
  auto made = std::make_unique<panel::PanelView>();
  panel::PanelView& view = *made;
  PaintCounter counter;
  view.installEventFilter(&counter);
  shell::PanelController controller(std::move(made));
  panel::PanelState shown = recordingState();
  if (variant == 2) shown.phase = model::Phase::finishing;
  view.setState(shown);
  if (variant != 1) controller.show();
  testing::spinFor(500ms);

  // What the host hands the view: the tick's levels (only while the panel shows), and the whole
  // state when the second's work changes the timer.
  std::mt19937 random(7);
  std::uniform_real_distribution<float> level(0.0f, 0.08f);
  int tick = 0;
  QTimer ticks;
  ticks.setInterval(100ms);
  QObject::connect(&ticks, &QTimer::timeout, [&] {
    if (controller.isVisible()) view.setLevels(level(random), level(random));
    if (++tick % 10 == 0) {
      ++shown.seconds;
      shown.micLevel = view.state().micLevel;
      shown.callLevel = view.state().callLevel;
      view.setState(shown);
    }
  });
  ticks.start();
  testing::spinFor(1s);

  const pid_t server = ourXServer();
  double cpu = 0, serverCpu = 0, seconds = 0;
  int paints = 0;
  for (auto _ : state) {
    const double before = bench::processCpuSeconds();
    const double serverBefore = server > 0 ? bench::cpuSeconds(server) : 0;
    const int paintsBefore = counter.paints;
    const auto started = std::chrono::steady_clock::now();
    testing::spinFor(2s);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    cpu += bench::processCpuSeconds() - before;
    serverCpu += server > 0 ? bench::cpuSeconds(server) - serverBefore : 0;
    paints += counter.paints - paintsBefore;
  }
  state.counters["core_share"] = cpu / seconds;
  state.counters["xserver_core_share"] = serverCpu / seconds;
  state.counters["repaints_per_s"] = paints / seconds;
}
BENCHMARK(BM_PanelDuringARecording)->Arg(0)->Arg(1)->Arg(2)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
