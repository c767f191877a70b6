// What the microphone capture costs this process per second of audio: its record stream on a
// private audio server (reading, splitting into one array per channel, the zero scan, the copy
// and the hand-off), fed by a client playing into a sink whose monitor is remapped as an input.
// "core_share" is the process's CPU time per second of audio delivered (the server's and the
// playing client's own work is not counted). The feeding client plays with 10 ms of latency, so
// the monitor hands the stream a packet every 10 ms whatever block size it asks for: a worst
// case; an input that honours the requested 4096-frame fragments wakes the stream ~12 times a
// second instead of ~100. A second benchmark times the capture's own
// per-buffer work alone, on the simulated engine.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "core_share.h"
#include "platform/audio_engine.h"
#include "platform/audio_engine_sim.h"
#include "platform/audio_hw.h"
#include "platform/audio_hw_sim.h"
#include "platform/dispatch.h"
#include "recording/audio_capture.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace {

using namespace pindrel;
using pindrel::testing::PulseServer;

void BM_MicrophoneOnAudioServerSecondOfAudio(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  testing::TempHome home;
  PulseServer server;
  server.addNullSink("feed", "Feed");
  server.pactl({"load-module", "module-remap-source", "master=feed.monitor",
                "source_name=fed_mic", "channels=" + std::to_string(channels),
                channels == 1 ? "channel_map=mono" : "channel_map=front-left,front-right",
                channels == 1 ? "master_channel_map=front-left"
                              : "master_channel_map=front-left,front-right"});
  server.playTone("tone-tool", 440, 0.3, "feed");

  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  // The device names come from a table: the hardware layer's own connection is not the
  // microphone's cost (the tap benchmark measures it).
  platform::audio_hw::SimulatedAudioHardware hardware;
  hardware.addDevice({0x40, "Fed", "fed_mic", 1, 0, std::nullopt});
  const recording::CA ca(hardware);
  auto engines = platform::audio_engine::makePulseAudioEngines(runtime.clock());
  recording::MicCapture mic(runtime, *engines, ca);
  mic.setDeviceUID("fed_mic");
  std::atomic<std::uint64_t> frames{0};
  std::atomic<float> sink{0};
  mic.start([&](platform::PcmBuffer buffer) {
    sink = sink + buffer.floatPlane(0)[0];  // touch the data as a consumer would
    frames += static_cast<std::uint64_t>(buffer.frameLength());
  });
  PulseServer::waitFor([&] { return frames.load() > 48000; });  // past the start-up

  pindrel::bench::measureLiveCoreShare(state, frames, 48000);
  mic.stop();
}
BENCHMARK(BM_MicrophoneOnAudioServerSecondOfAudio)->Arg(1)->Arg(2)->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// One second of 48 kHz stereo in 4096-frame buffers through the capture's tap block.
void BM_MicrophoneTapBlockSecondOfAudio(benchmark::State& state) {
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  platform::audio_hw::SimulatedAudioHardware hardware;
  const recording::CA ca(hardware);
  auto engines = platform::audio_engine::SimulatedAudioEngines::make();
  engines->setDefaultFormat({platform::SampleType::float32, 48000, 2, false});
  recording::MicCapture mic(runtime, *engines, ca);
  std::uint64_t frames = 0;
  mic.start([&](platform::PcmBuffer buffer) { frames += static_cast<std::uint64_t>(buffer.frameLength()); });
  platform::PcmBuffer buffer({platform::SampleType::float32, 48000, 2, false}, 4096);
  for (int ch = 0; ch < 2; ++ch) {
    for (float& sample : buffer.floatPlane(ch)) sample = 0.1f;
  }
  for (auto _ : state) {
    for (int i = 0; i < 12; ++i) engines->push(buffer);  // 49 152 frames ≈ 1 s
  }
  mic.stop();
  benchmark::DoNotOptimize(frames);
}
BENCHMARK(BM_MicrophoneTapBlockSecondOfAudio)->Unit(benchmark::kMicrosecond);

}  // namespace
