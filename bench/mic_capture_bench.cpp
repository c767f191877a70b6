// What the microphone capture costs this process per second of audio: its record stream on a
// private audio server (reading, splitting into one array per channel, the zero scan, the copy
// and the hand-off), fed by a client playing into a sink whose monitor is remapped as an input.
// "core_share" is the process's CPU time per second of audio delivered (the server's and the
// playing client's own work is not counted). The monitor hands the stream a packet per period of
// the feeding client, whatever block size the stream asks for: with the tone player's 10 ms that
// is ~100 wake-ups a second (a worst case); fed by pacat with 85 ms of latency, like an input
// that honours the requested 4096-frame fragments, ~12. A second benchmark times the capture's own
// per-buffer work alone, on the simulated engine.

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>
#include <chrono>

#include "core_share.h"
#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/runtime/dispatch.h"
#include "recording/audio_capture.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"
#include "support/test_log.h"

namespace {

using namespace pindrel;
using pindrel::testing::PulseServer;

// pacat playing noise into `sink` with `latencyMs`, ended by its pid.
class NoisePlayer {
 public:
  NoisePlayer(const PulseServer& server, const std::string& sink, int latencyMs) {
    std::vector<std::string> env;
    for (const auto& [name, value] : server.clientEnvironment()) env.push_back(name + "=" + value);
    std::vector<std::string> args = {"/usr/bin/pacat", "--playback", "-d", sink,
                                     "--latency-msec=" + std::to_string(latencyMs),
                                     "--format=s16le", "--rate=48000", "--channels=2",
                                     "--volume=8000", "/dev/urandom"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), envp.data());
  }
  ~NoisePlayer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_ = -1;
};

void BM_MicrophoneOnAudioServerSecondOfAudio(benchmark::State& state) {
  const int channels = static_cast<int>(state.range(0));
  const bool slowFeed = state.range(1) != 0;
  state.SetLabel(slowFeed ? "fed in 85 ms periods" : "fed in 10 ms periods");
  testing::TempHome home;
  PulseServer server;
  server.addNullSink("feed", "Feed");
  server.pactl({"load-module", "module-remap-source", "master=feed.monitor",
                "source_name=fed_mic", "channels=" + std::to_string(channels),
                channels == 1 ? "channel_map=mono" : "channel_map=front-left,front-right",
                channels == 1 ? "master_channel_map=front-left"
                              : "master_channel_map=front-left,front-right"});
  std::optional<NoisePlayer> noise;
  if (slowFeed) {
    noise.emplace(server, "feed", 85);
  } else {
    server.playTone("tone-tool", 440, 0.3, "feed");
  }

  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  // The device names come from a table: the hardware layer's own connection is not the
  // microphone's cost (the tap benchmark measures it).
  platform::audio_hw::SimulatedAudioHardware hardware;
  hardware.addDevice({0x40, "Fed", "fed_mic", 1, 0, std::nullopt});
  const recording::AudioQueries queries(hardware);
  auto engines = platform::audio_engine::makePulseAudioEngines(runtime.clock());
  recording::MicCapture mic(runtime, *engines, queries, pindrel::testing::testLog());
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
BENCHMARK(BM_MicrophoneOnAudioServerSecondOfAudio)
    ->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1})->Iterations(5)
    ->Unit(benchmark::kMillisecond);

// One second of 48 kHz stereo in 4096-frame buffers through the capture's tap block.
void BM_MicrophoneTapBlockSecondOfAudio(benchmark::State& state) {
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  platform::audio_hw::SimulatedAudioHardware hardware;
  const recording::AudioQueries queries(hardware);
  auto engines = platform::audio_engine::SimulatedAudioEngines::make();
  engines->setDefaultFormat({platform::SampleType::float32, 48000, 2, false});
  recording::MicCapture mic(runtime, *engines, queries, pindrel::testing::testLog());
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
