// The live-file writer on the real encoders, fed in real time as a recording feeds it: 50 ms
// sound blocks and, with video, a mostly static 1280 × 720 picture at 30 frames a second (a
// small moving area, as a speaker's tile in a meeting window). Reports, per run:
//   cpu_percent  process CPU time over wall time, as a share of one core
//   kbit_s       the live file's bit rate
//   delay_max_ms / delay_mean_ms  how long after its cut point a piece was handed out (the cut
//                point's sample was appended at that moment)
// The run lasts PINDREL_BENCH_SECONDS (default 60) of real time.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/runtime/dispatch.h"
#include "platform/media/media.h"
#include "recording/live_muxer.h"
#include "support/test_log.h"

namespace {

using namespace std::chrono;
namespace media = pindrel::platform::media;

double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

int runSeconds() {
  const char* text = std::getenv("PINDREL_BENCH_SECONDS");
  int seconds = text != nullptr ? std::atoi(text) : 60;
  return std::max(seconds, 7);
}

// A desktop-like picture: flat panels with text-like rows; frame k moves a 320 × 180 tile.
std::vector<media::Picture> meetingFrames(media::PixelBufferPool& pool, int count) {
  std::vector<media::Picture> frames;
  for (int k = 0; k < count; ++k) {
    auto buffer = pool.take();
    std::uint8_t* bytes = buffer->data();
    for (int y = 0; y < media::kVideoHeight; ++y) {
      for (int x = 0; x < media::kVideoWidth; ++x) {
        std::uint8_t* p = bytes + y * buffer->bytesPerRow() + x * 4;
        bool text = (y % 24 < 12) && ((x * 7 + y * 3) % 11 < 4) && x > 40 && x < 600;
        std::uint8_t shade = text ? 30 : (x < 640 ? 235 : 60);
        p[0] = shade;
        p[1] = shade;
        p[2] = static_cast<std::uint8_t>(shade + (x < 640 ? 0 : 20));
        p[3] = 255;
      }
    }
    // The speaker's tile: a face-sized blob that moves a little every frame.
    int cx = 900 + static_cast<int>(20 * std::sin(k * 0.2)), cy = 360;
    for (int y = cy - 90; y < cy + 90; ++y) {
      for (int x = cx - 160; x < cx + 160; ++x) {
        std::uint8_t* p = bytes + y * buffer->bytesPerRow() + x * 4;
        int d = (x - cx) * (x - cx) / 4 + (y - cy) * (y - cy);
        std::uint8_t v = static_cast<std::uint8_t>(std::clamp(200 - d / 40, 40, 200));
        p[0] = v / 2;
        p[1] = static_cast<std::uint8_t>(v * 3 / 4);
        p[2] = v;
      }
    }
    frames.push_back(std::move(buffer));
  }
  return frames;
}

void BM_LiveWriterRealTime(benchmark::State& state) {
  const bool video = state.range(0) != 0;
  const int runFor = runSeconds();
  media::PixelBufferPool pool({.maxBuffers = 32});
  auto frames = video ? meetingFrames(pool, 30) : std::vector<media::Picture>{};

  for (auto _ : state) {
    pindrel::platform::CommandLineLoop loop;
    pindrel::platform::RealRuntime runtime(loop);
    std::mutex mutex;
    std::vector<std::pair<steady_clock::time_point, std::size_t>> handedOut;  // guarded by mutex
    const auto start = steady_clock::now();
    pindrel::recording::LiveMuxer::Hooks hooks;
    hooks.onSegment = [&](int, std::vector<std::uint8_t> bytes) {
      std::lock_guard lock(mutex);
      handedOut.emplace_back(steady_clock::now(), bytes.size());
    };
    hooks.clock = [&] { return duration_cast<pindrel::platform::Duration>(steady_clock::now() - start); };
    const double cpuBefore = processCpuSeconds();
    pindrel::recording::LiveMuxer muxer(runtime, pindrel::testing::testLog(), video, hooks);

    std::vector<float> block(2400);
    std::int64_t nextBlock = 0, nextFrame = 0;
    const std::int64_t blocks = runFor * 20;
    while (nextBlock < blocks) {
      auto blockAt = start + milliseconds(50 * (nextBlock + 1));  // when its last sample is in
      auto frameAt = start + microseconds(nextFrame * 1'000'000 / 30);
      if (video && frameAt <= blockAt) {
        std::this_thread::sleep_until(frameAt);
        muxer.appendFrame(frames[static_cast<std::size_t>(nextFrame) % frames.size()],
                          pindrel::recording::LiveMuxer::Seconds(static_cast<double>(nextFrame) / 30));
        ++nextFrame;
        continue;
      }
      std::this_thread::sleep_until(blockAt);
      for (int i = 0; i < 2400; ++i) {
        block[i] = static_cast<float>(0.2 * std::sin(2 * M_PI * 220 * (nextBlock * 2400 + i) / 48000.0));
      }
      muxer.appendAudio(block, nextBlock * 2400);
      ++nextBlock;
    }
    const double wall = duration<double>(steady_clock::now() - start).count();
    const double cpu = processCpuSeconds() - cpuBefore;
    muxer.finish();

    std::lock_guard lock(mutex);
    std::size_t bytes = 0;
    for (const auto& [at, size] : handedOut) bytes += size;
    // Pieces 2 .. n-1 end at the cuts 6, 12, ... s; the last one ends at finish.
    double delayMax = 0, delaySum = 0;
    int cuts = 0;
    for (std::size_t n = 1; n + 1 < handedOut.size(); ++n) {
      auto cutAt = start + duration_cast<steady_clock::duration>(duration<double>(6.0 * static_cast<double>(n)));
      double delay = duration<double>(handedOut[n].first - cutAt).count();
      delayMax = std::max(delayMax, delay);
      delaySum += delay;
      ++cuts;
    }
    state.SetIterationTime(wall);
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["kbit_s"] = static_cast<double>(bytes) * 8 / 1000 / runFor;
    state.counters["pieces"] = static_cast<double>(handedOut.size());
    state.counters["delay_max_ms"] = cuts > 0 ? delayMax * 1000 : -1;
    state.counters["delay_mean_ms"] = cuts > 0 ? delaySum / cuts * 1000 : -1;
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  }
}

}  // namespace

BENCHMARK(BM_LiveWriterRealTime)
    ->ArgName("video")
    ->Arg(1)
    ->Arg(0)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);
