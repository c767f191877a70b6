// The cost of call detection: one detector tick over 40 audio processes (on the virtual time
// line, so one iteration is one tick and the loop's own step), and one read of a browser's tabs
// from a session file of 200 tabs (the file read, its replay, the lines, the meeting check), and
// the check that the browser runs.
// Targets: well under 1 ms a tick, well under 5 ms a read.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "common/log.h"
#include "model/browser_tabs.h"
#include "model/call_detector.h"
#include "platform/desktop/browser_tabs.h"
#include "platform/desktop/browser_tabs_sim.h"
#include "platform/desktop/process_identity.h"
#include "platform/runtime/virtual_time.h"

namespace {

using namespace std::chrono_literals;
using pindrel::recording::AudioProcess;
namespace fs = std::filesystem;

fs::path benchFolder(const char* name) {
  auto dir = fs::temp_directory_path() / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// 40 processes: call applications, chat applications and browsers (some helpers of each, some
// with the microphone), and programs the table does not know.
std::vector<AudioProcess> fortyProcesses() {
  const char* ids[] = {"us.zoom.xos",          "com.microsoft.teams2.renderer",
                       "com.tinyspeck.slackmacgap", "com.hnc.Discord",
                       "com.google.Chrome",    "com.google.Chrome.helper",
                       "org.mozilla.firefox",  "com.brave.Browser"};
  std::vector<AudioProcess> list;
  for (int i = 0; i < 40; ++i) {
    std::string id = i < 16 ? ids[i % 8] : "org.example.player" + std::to_string(i);
    list.push_back({static_cast<std::uint32_t>(i + 1), 1000 + i, std::move(id), i % 3 == 0,
                    i % 2 == 0});
  }
  return list;
}

void BM_DetectorTick40Processes(benchmark::State& state) {
  pindrel::platform::VirtualRuntime time;
  const auto dir = benchFolder("pindrel-detector-bench");
  pindrel::recording::Log log(dir / "log.txt", time.clock(), -1);
  pindrel::model::CallDetector detector(time, log);
  const auto processes = fortyProcesses();
  detector.processSource = [&] { return processes; };
  detector.tabSource = [](const pindrel::common::CallApp&,
                          pindrel::model::BrowserTabs::Completion done) {
    done(pindrel::model::BrowserTabs::NoMeeting{12});
  };
  detector.start();
  time.advance(30s);  // past every start rule: a call is being watched
  for (auto _ : state) time.advance(1s);
  state.counters["call"] = detector.activeCall() ? 1 : 0;
  log.flush();
}
BENCHMARK(BM_DetectorTick40Processes)->Unit(benchmark::kMicrosecond);

void BM_ReadSessionFileOf200Tabs(benchmark::State& state) {
  const auto config = benchFolder("pindrel-session-bench");
  pindrel::platform::SessionFileWriter file;
  for (int window = 1; window <= 4; ++window) {
    file.openWindow(window, window * 100, 50, "https://example.com/page/" + std::to_string(window) + "/");
  }
  // A history behind each tab, as a day of browsing leaves it.
  for (int window = 1; window <= 4; ++window) {
    for (int tab = 0; tab < 50; ++tab) {
      for (int step = 1; step <= 3; ++step) {
        file.updateTabNavigation(window * 100 + tab, step,
                                 "https://example.org/article/" + std::to_string(step),
                                 u"An article with a longer title than most");
      }
    }
  }
  file.markInitialState();
  const auto sessions = config / "google-chrome" / "Default" / "Sessions";
  fs::create_directories(sessions);
  {
    std::ofstream out(sessions / "Session_13400000000000000", std::ios::binary);
    out << file.bytes();
  }
  pindrel::platform::SessionFileTabReader reader(config);
  std::size_t tabs = 0;
  for (auto _ : state) {
    auto listing = reader.tabLines("chrome", "Google Chrome");
    const auto& lines = std::get<pindrel::platform::TabLines>(listing).text;
    auto result = pindrel::model::BrowserTabs::resultFromLines(lines);
    tabs = static_cast<std::size_t>(std::get<pindrel::model::BrowserTabs::NoMeeting>(result).tabCount);
    benchmark::DoNotOptimize(result);
  }
  state.counters["tabs"] = static_cast<double>(tabs);
  state.counters["file_kB"] = static_cast<double>(file.bytes().size()) / 1024.0;
}
BENCHMARK(BM_ReadSessionFileOf200Tabs)->Unit(benchmark::kMicrosecond);

// The meeting check alone, on the 200 lines of the read above.
void BM_MeetingCheckOf200Lines(benchmark::State& state) {
  std::string lines;
  for (int i = 0; i < 200; ++i) {
    lines += "https://example.org/article/" + std::to_string(i) + "\tAn article with a longer title\n";
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(pindrel::model::BrowserTabs::resultFromLines(lines));
  }
}
BENCHMARK(BM_MeetingCheckOf200Lines)->Unit(benchmark::kMicrosecond);

// Whether a browser runs: every process of this machine's /proc asked for its identity, as the
// tab check does before it reads a session file (at most every 2 s per browser).
void BM_BrowserRunningCheckOverProc(benchmark::State& state) {
  const pindrel::platform::ProcessIdentity identity;
  std::size_t processes = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    processes += !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
  }
  // Running: this benchmark's own identity, the newest process; not running: a browser absent.
  const std::string running = identity.bundleID(::getpid());
  const std::string wanted = state.range(0) != 0 ? running : "com.google.Chrome";
  bool found = false;
  for (auto _ : state) found = identity.isRunning(wanted);
  state.counters["processes"] = static_cast<double>(processes);
  state.counters["found"] = found ? 1 : 0;
}
BENCHMARK(BM_BrowserRunningCheckOverProc)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace
