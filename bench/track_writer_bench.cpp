// The whole cost of one track: mono mix, conversion to 48 kHz, meter and the AAC file, for one
// second of audio per iteration, measured as the CPU time of the whole process (the work runs on
// the writer's queue). "core_share" is the fraction of one core a live track takes; the goal is
// at most 0.01.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <vector>
#include <ctime>
#include <filesystem>

#include "core_share.h"
#include "platform/runtime/dispatch.h"
#include "recording/track_writer.h"
#include "support/test_log.h"

namespace {

using pindrel::bench::processCpuSeconds;

using pindrel::platform::AudioFormat;
using pindrel::platform::PcmBuffer;
using pindrel::platform::SampleType;

struct Input {
  const char* what;
  AudioFormat format;
  int framesPerBuffer;
};

const Input kInputs[] = {
    {"mic 48 kHz stereo, 4096-frame buffers", {SampleType::float32, 48000, 2, false}, 4096},
    {"mic 44.1 kHz mono, 4096-frame buffers", {SampleType::float32, 44100, 1, false}, 4096},
    {"call 48 kHz stereo interleaved, 480-frame cycles", {SampleType::float32, 48000, 2, true},
     480},
};

void BM_TrackWriterSecondOfAudio(benchmark::State& state) {
  const Input& input = kInputs[state.range(0)];
  state.SetLabel(input.what);
  pindrel::platform::CommandLineLoop loop;
  pindrel::platform::RealRuntime runtime(loop);
  auto dir = std::filesystem::temp_directory_path() /
             ("pindrel-track-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The writer's log lines go to a log of the run's own, not the user's.
  ::setenv("XDG_STATE_HOME", dir.c_str(), 0);
  pindrel::recording::TrackWriter writer(runtime, pindrel::testing::testLog(), "bench", dir / "bench.m4a");
  long long passed = 0;
  writer.setOnFrames([&](std::vector<float> block) { passed += static_cast<long long>(block.size()); });
  writer.start();

  // One second of a voice-like signal (noise shaped into syllables), made before timing.
  const int buffersPerSecond =
      static_cast<int>(std::ceil(input.format.sampleRate / input.framesPerBuffer));
  std::vector<PcmBuffer> second;
  std::uint32_t noise = 12345;
  float smooth = 0;
  long long frame = 0;
  for (int b = 0; b < buffersPerSecond; ++b) {
    PcmBuffer buffer(input.format, input.framesPerBuffer);
    int channels = input.format.channels;
    for (int i = 0; i < input.framesPerBuffer; ++i, ++frame) {
      noise = noise * 1664525u + 1013904223u;
      float white = static_cast<float>(noise >> 8) / static_cast<float>(1 << 24) - 0.5f;
      smooth += 0.2f * (white - smooth);
      float syllables = 0.5f + 0.5f * std::sin(2 * 3.14159f * 4 * static_cast<float>(frame) /
                                                static_cast<float>(input.format.sampleRate));
      float sample = smooth * syllables;
      for (int ch = 0; ch < channels; ++ch) {
        if (input.format.interleaved) {
          buffer.floatPlane(0)[static_cast<size_t>(i) * channels + ch] = sample;
        } else {
          buffer.floatPlane(ch)[i] = sample;
        }
      }
    }
    second.push_back(std::move(buffer));
  }
  auto now = runtime.clock().steadyNow();
  double cpuStart = processCpuSeconds();
  for (auto _ : state) {
    for (const PcmBuffer& buffer : second) {
      PcmBuffer copy = buffer.copied();  // what a capture hands over
      copy.captureTime = now;            // on time: no gap filling in the measurement
      now += std::chrono::duration_cast<pindrel::platform::Duration>(
          std::chrono::duration<double>(input.framesPerBuffer / input.format.sampleRate));
      writer.append(std::move(copy));
    }
    writer.flush();
  }
  double cpu = processCpuSeconds() - cpuStart;
  writer.close();
  // Each iteration is one second of audio.
  state.counters["core_share"] = cpu / static_cast<double>(state.iterations());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_TrackWriterSecondOfAudio)->DenseRange(0, 2)->MeasureProcessCPUTime()->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
