// The caller's cost of one log line, from several threads at once. The file and standard error
// work happens on the log's queue; the caller only builds the line and hands it over.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "platform/runtime/clock.h"
#include "common/log.h"

namespace {

pindrel::recording::Log& benchLog() {
  static auto* log = [] {
    auto dir = std::filesystem::temp_directory_path() / "pindrel-log-bench";
    std::filesystem::create_directories(dir);
    int devnull = ::open("/dev/null", O_WRONLY);
    return new pindrel::recording::Log(dir / "recorder.log", pindrel::platform::systemClock(),
                                       devnull);
  }();
  return *log;
}

void BM_LogWrite(benchmark::State& state) {
  auto& log = benchLog();
  for (auto _ : state) {
    log.write("[mic] Track writer: 480 frames converted, level -23.5 dB");
  }
  if (state.thread_index() == 0) log.flush();
}
BENCHMARK(BM_LogWrite)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace
