// The uploader sending 600 kB pieces to the service double on loopback, on real time: pieces per
// second, processor time per piece, and the resident memory over 1 000 pieces (no piece may stay
// in memory once it is sent). The double runs in a child process, so that the processor time and
// the memory measured are the uploader's alone (with libcurl and the piece files).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/runtime/defaults.h"
#include "platform/desktop/keychain.h"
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

double threadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double residentKilobytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1024.0;
}

// The double in a process of its own, forked before any thread exists. It forgets what it
// received every 50 ms so that it does not fill the machine's memory.
struct ForkedDouble {
  pid_t pid = -1;
  int stopFd = -1;
  std::string baseAddress;
  std::string recordingKey;

  explicit ForkedDouble(const std::string& meetingId) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      {
        testing::ServiceDouble service;
        auto meeting = service.addMeeting(meetingId);
        std::string hello = service.baseAddress() + "\n" + meeting.recordingKey + "\n";
        if (::write(ready[1], hello.data(), hello.size()) < 0) ::_exit(1);
        pollfd parent{stop[0], POLLIN, 0};
        while (::poll(&parent, 1, 50) == 0) {
          auto received = service.meeting(meetingId);
          for (const auto& [number, bytes] : received->pieces) service.losePiece(meetingId, number);
          service.clearRecord();
        }
      }
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stopFd = stop[1];
    std::string hello;
    char buffer[512];
    for (ssize_t n; std::count(hello.begin(), hello.end(), '\n') < 2 &&
                    (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) {
      hello.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(ready[0]);
    auto split = hello.find('\n');
    baseAddress = hello.substr(0, split);
    recordingKey = hello.substr(split + 1, hello.find('\n', split + 1) - split - 1);
  }
  ~ForkedDouble() {
    ::close(stopFd);
    ::waitpid(pid, nullptr, 0);
  }
};

// One uploader on the real runtime against a private double.
struct Bench {
  std::string meetingId = "bench";
  ForkedDouble service{meetingId};
  testing::TempHome home;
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
  std::shared_ptr<service::Uploader> uploader;
  std::string piece;

  Bench() {
    uploader = service::Uploader::create(
        services, {service.baseAddress, meetingId, true}, service.recordingKey,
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

  // Waits for the upload; what the waiting itself costs is counted apart, to be left out.
  void waitUntilSent() {
    const double before = threadSeconds();
    while (uploader->unsentCount() > 0) std::this_thread::sleep_for(100us);
    waitingSeconds += threadSeconds() - before;
  }
  double waitingSeconds = 0;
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
    if (number == 100) residentAt100 = residentKilobytes();
  }
  const double cpu = processorSeconds() - cpuBefore - bench.waitingSeconds;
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

// A backlog: 100 pieces handed over at once (as after a late meeting), sent in batches of ten
// addresses.
void BM_UploadBacklog(benchmark::State& state) {
  Bench bench;
  std::int64_t number = 0;
  const double cpuBefore = processorSeconds();
  for (auto _ : state) {
    for (int i = 0; i < 100; ++i) bench.add(++number);
    bench.waitUntilSent();
  }
  state.counters["pieces_per_s"] = benchmark::Counter(static_cast<double>(number),
                                                      benchmark::Counter::kIsRate);
  state.counters["cpu_ms_per_piece"] =
      (processorSeconds() - cpuBefore - bench.waitingSeconds) * 1000.0 /
      static_cast<double>(number);
}
BENCHMARK(BM_UploadBacklog)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
