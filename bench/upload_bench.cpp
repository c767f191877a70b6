// The uploader sending 600 kB pieces to the service double on loopback, on real time: pieces per
// second, processor time per piece, and the resident memory over 1 000 pieces (no piece may stay
// in memory once it is sent). The double runs in this process, so the processor time includes
// its side of each exchange; it forgets each piece and request once it has it, so that its memory
// does not grow.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/defaults.h"
#include "platform/keychain.h"
#include "service/uploader.h"
#include "support/service_double.h"
#include "support/temp_home.h"

namespace {

using namespace pindrel;
using namespace std::chrono_literals;

constexpr std::size_t kPieceBytes = 600 * 1024;

double processorSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// One uploader on the real runtime against a private double.
struct Bench {
  testing::TempHome home;
  testing::ServiceDouble service;
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime{loop};
  struct DevNull {
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ~DevNull() { ::close(fd); }
  } devNull;  // outlives the log
  recording::Log log{home.stateHome() / "recorder.log", runtime.clock(), devNull.fd};
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  common::PindrelHost host{common::PindrelHost::builtIn(), defaults};
  platform::MemoryKeychain keychain;
  service::UploadKeychain keys{keychain};
  std::unique_ptr<platform::HttpSession> shared = platform::makeSession();
  service::Uploader::Services services{runtime, keys, host, log, *shared, {}};
  std::string meetingId = "bench";
  std::shared_ptr<service::Uploader> uploader;
  std::string piece;

  Bench() {
    auto meeting = service.addMeeting(meetingId);
    uploader = service::Uploader::create(
        services, {service.baseAddress(), meetingId, true}, meeting.recordingKey,
        service::UploadFolder::tracksDir() / "bench" / "upload");
    piece.resize(kPieceBytes);
    for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>(i * 131 + 7);
  }
  ~Bench() {
    uploader->discard();
    uploader.reset();
  }

  void add(std::int64_t number) {
    uploader->add(number, {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()});
  }

  void waitUntilSent() {
    while (uploader->unsentCount() > 0) std::this_thread::sleep_for(20us);
  }
};

// As a recording hands them over: one piece, sent before the next comes.
void BM_UploadPiecesOneByOne(benchmark::State& state) {
  Bench bench;
  std::int64_t number = 0;
  double residentAt100 = 0;
  const double cpuBefore = processorSeconds();
  for (auto _ : state) {
    bench.add(++number);
    bench.waitUntilSent();
    bench.service.losePiece(bench.meetingId, static_cast<int>(number));
    bench.service.clearRecord();  // the double keeps every request it saw, bodies too
    if (number == 100) residentAt100 = residentKilobytes();
  }
  const double cpu = processorSeconds() - cpuBefore;
  state.counters["pieces_per_s"] = benchmark::Counter(static_cast<double>(number),
                                                      benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_piece"] = cpu * 1000.0 / static_cast<double>(number);
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(number) * kPieceBytes / 1e6, benchmark::Counter::kIsRate);
  if (residentAt100 > 0) {
    state.counters["rss_kB_at_100"] = residentAt100;
    state.counters["rss_kB_growth_100_to_end"] = residentKilobytes() - residentAt100;
  }
}
BENCHMARK(BM_UploadPiecesOneByOne)->Iterations(1000)->UseRealTime()->Unit(benchmark::kMillisecond);

// A backlog of 100 pieces saved while the service did not answer, then sent in batches of ten
// addresses.
void BM_UploadBacklog(benchmark::State& state) {
  Bench bench;
  std::int64_t number = 0;
  double cpu = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bench.service.script(testing::ServiceCall::chunkUrls, testing::Fault{.hold = true});
    bench.add(++number);
    bench.service.waitUntilHeld(testing::ServiceCall::chunkUrls);
    for (int i = 1; i < 100; ++i) bench.add(++number);
    const double cpuBefore = processorSeconds();
    state.ResumeTiming();
    bench.service.releaseAll();
    bench.waitUntilSent();
    state.PauseTiming();
    cpu += processorSeconds() - cpuBefore;
    for (std::int64_t n = number - 99; n <= number; ++n) {
      bench.service.losePiece(bench.meetingId, static_cast<int>(n));
    }
    bench.service.clearRecord();
    state.ResumeTiming();
  }
  state.counters["pieces_per_s"] = benchmark::Counter(static_cast<double>(number),
                                                      benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_piece"] = cpu * 1000.0 / static_cast<double>(number);
}
BENCHMARK(BM_UploadBacklog)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
