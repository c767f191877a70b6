// What a running tap costs this process: its record streams, the mixing clock and the hand-off of
// every 10 ms cycle to a queue, against a private audio server with one or two playing clients.
// Each iteration is one second of audio on real time; "core_share" is the process's CPU time per
// second of audio, the fraction of one core the tap takes (the server's own work is not counted).

#include <benchmark/benchmark.h>

#include <atomic>

#include "core_share.h"
#include "platform/audio/audio_hw.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace {

using namespace pindrel::platform;
using namespace pindrel::platform::audio_hw;
using pindrel::bench::measureLiveCoreShare;
using pindrel::testing::PulseServer;

void runTap(benchmark::State& state, bool allSound) {
  pindrel::testing::TempHome home;
  PulseServer server;
  const pid_t zoom = server.playTone("zoom", 440, 0.3);
  server.playTone("tone-tool", 660, 0.3);
  auto hw = makePulseAudioHardware();
  auto queue = makeRealQueue("pindrel.tap.io");
  ObjectID process = kNoObject;
  PulseServer::waitFor([&] {
    process = hw->translatePIDToProcessObject(zoom).value;
    return process != kNoObject;
  });
  TapDescription description{.uuid = "bench"};
  if (allSound) {
    description.exclusive = true;
  } else {
    description.processes = {process};
  }
  const ObjectID tap = hw->createProcessTap(description).value;
  const ObjectID device =
      hw->createAggregateDevice({.name = "Pindrel-Tap", .uid = "t", .taps = {{"bench", true}}}).value;
  std::atomic<std::uint64_t> frames{0};
  std::atomic<float> sink{0};
  const IOProcID proc = hw->createIOProc(device, *queue, [&](const IOCycle& cycle) {
    sink = sink + cycle.samples[0];  // touch the data as a consumer would
    frames += cycle.frames;
  }).value;
  hw->startDevice(device, proc);
  PulseServer::waitFor([&] { return frames.load() > 48000; });  // past the start-up

  measureLiveCoreShare(state, frames, 48000);
  hw->stopDevice(device, proc);
  hw->destroyIOProc(device, proc);
  hw->destroyAggregateDevice(device);
  hw->destroyProcessTap(tap);
}

void BM_ProcessTapSecondOfAudio(benchmark::State& state) { runTap(state, false); }
void BM_AllSoundTapSecondOfAudio(benchmark::State& state) { runTap(state, true); }

BENCHMARK(BM_ProcessTapSecondOfAudio)->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AllSoundTapSecondOfAudio)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
