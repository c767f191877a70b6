// The tray application as a whole process: its share of a core while idle in the tray, and while
// recording with the panel hidden; its resident memory. The built program runs under Xvfb with a
// private session bus, the desktop's doubles and a private audio server with a sine microphone;
// the recording is started as a user would, through the tray's exported menu.
//
// Figures: idle_core_share (target <= 0.002), recording_core_share with video off (compare with
// pipeline_cpu_bench's sound-only CPU per second of sound: the application's share above the
// pipeline's own, target <= 0.003), rss_MB (target <= 150).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/runtime/child_process.h"
#include "process_figures.h"
#include "shell/tray/dbus_types.h"
#include "support/pulse_server.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"

namespace {

using namespace std::chrono_literals;
using namespace pindrel;
using bench::cpuSeconds;
using bench::rssMegabytes;

double shareOver(pid_t pid, std::chrono::seconds span) {
  const double before = cpuSeconds(pid);
  testing::spinFor(std::chrono::duration_cast<std::chrono::milliseconds>(span));
  return (cpuSeconds(pid) - before) / static_cast<double>(span.count());
}

// Chooses the menu row titled `label` through the item's exported menu, as a tray host would.
bool choose(const testing::DesktopSession& session, const QString& service, const QString& label) {
  const auto call = [&](const char* method, QVariantList args) {
    QDBusMessage message = QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", method);
    message.setArguments(args);
    return session.bus().call(message);
  };
  call("AboutToShow", {0});
  const QDBusMessage reply = call("GetLayout", {0, -1, QStringList()});
  if (reply.type() != QDBusMessage::ReplyMessage) return false;
  const auto layout = qdbus_cast<shell::tray::MenuLayout>(reply.arguments().value(1).value<QDBusArgument>());
  for (const auto& child : layout.children) {
    if (child.properties.value("label").toString() == label) {
      call("Event", {child.id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
      return true;
    }
  }
  return false;
}

void BM_TrayApplication(benchmark::State& state) {
  testing::TempHome home;
  testing::PulseServer pulse;
  pulse.addSineSource("bench_mic", 440);
  pulse.setDefaultSource("bench_mic");
  for (const auto& [name, value] : pulse.clientEnvironment()) ::setenv(name.c_str(), value.c_str(), 1);
  // Sound only, to compare like with like with pipeline_cpu_bench's sound-only figure.
  testing::writeFile(home.configHome() / "Pindrel Recorder" / "defaults.json", "{\"recordVideo\": false}\n");
  testing::DesktopSession session(home);
  shell::tray::registerTrayTypes();
  auto app = platform::ChildProcess::start(PINDREL_RECORDER_PATH, {}, platform::ChildProcess::Output::discarded);
  if (!app || !testing::spinUntil([&] { return !session.trayItems().isEmpty(); }, 30s)) {
    state.SkipWithError("the application did not come up");
    return;
  }
  const QString service = session.trayItems().front().section('/', 0, 0);
  QDBusMessage click = QDBusMessage::createMethodCall(service, "/StatusNotifierItem", "org.kde.StatusNotifierItem",
                                                      "Activate");
  click << 0 << 0;
  session.bus().call(click);  // the tray's click hides the panel that a user's start shows
  // Start-up settles: the host probe's requests (10 s at most) and the first account refresh.
  testing::spinFor(15000ms);
  double idle = 0, recording = 0, rss = 0;
  for (auto _ : state) {
    idle = shareOver(app->pid(), 10s);
    rss = rssMegabytes(app->pid());
  }
  if (choose(session, service, "Record on this computer only")) {
    testing::spinFor(3000ms);
    recording = shareOver(app->pid(), 10s);
    rss = std::max(rss, rssMegabytes(app->pid()));
  }
  state.counters["idle_core_share"] = idle;
  state.counters["recording_core_share"] = recording;
  state.counters["rss_MB"] = rss;
  app->terminate(30s);
}
BENCHMARK(BM_TrayApplication)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
