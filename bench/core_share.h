#pragma once
// The CPU time of this whole process, and the fraction of one core a live audio path takes:
// CPU seconds per second of audio delivered, measured over real-time iterations of one second.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <thread>

namespace pindrel::bench {

inline double processCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// Each iteration sleeps one second while `frames` (at `rate`) counts what was delivered; sets
// the counters "core_share" and "audio_s".
inline void measureLiveCoreShare(benchmark::State& state, const std::atomic<std::uint64_t>& frames,
                                 double rate) {
  double cpu = 0;
  std::uint64_t delivered = 0;
  for (auto _ : state) {
    const std::uint64_t before = frames.load();
    const double cpuBefore = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    cpu += processCpuSeconds() - cpuBefore;
    delivered += frames.load() - before;
  }
  const double audioSeconds = static_cast<double>(delivered) / rate;
  state.counters["core_share"] = audioSeconds > 0 ? cpu / audioSeconds : 0;
  state.counters["audio_s"] = audioSeconds;
}

}  // namespace pindrel::bench
