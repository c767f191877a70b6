// The echo cleaner with WebRTC's real canceller: how well it removes a call's echo, keeps the
// user's voice while both talk, and finds the echo's delay; and what the cleaner and the mixer
// cost in real time.
//
// The far end is speech from espeak-ng (through sox) when both are installed, else noise shaped
// like speech. The near end is that far end 100 ms late at -10 dB, two weaker reflections and a
// little noise; in its last third a second voice speaks over it.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <time.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/runtime/dispatch.h"
#include "recording/audio_mixer.h"
#include "recording/echo_cleaner.h"
#include "support/test_log.h"

namespace {

using namespace std::chrono_literals;
using pindrel::recording::AudioMixer;
using pindrel::recording::EchoCleaner;
using pindrel::recording::EchoSwitches;

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kSceneSeconds = 18;
constexpr std::size_t kEchoDelay = 100 * 48;  // 100 ms
constexpr std::size_t kDelayLine = 400 * 48;

// Raw mono float samples at 48 kHz from a fixed espeak-ng and sox pipeline; empty when either
// tool is missing.
std::vector<float> speak(const std::string& voice, const std::string& text) {
  const std::string command = "espeak-ng --stdout -v " + voice + " -s 160 \"" + text +
                              "\" 2>/dev/null | sox -t wav - -t f32 -r 48000 -c 1 - 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::vector<float> samples;
  float chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, sizeof(float), 4096, pipe)) > 0) samples.insert(samples.end(), chunk, chunk + got);
  ::pclose(pipe);
  return samples;
}

// Noise through a low-pass, in syllables of 120 to 300 ms with short pauses.
std::vector<float> shapedNoise(std::size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 0.3f);
  std::uniform_int_distribution<std::size_t> syllable(120 * 48, 300 * 48);
  std::uniform_int_distribution<std::size_t> pause(20 * 48, 250 * 48);
  std::vector<float> out(n, 0.0f);
  float low = 0;
  for (std::size_t at = 0; at < n;) {
    const std::size_t length = std::min(syllable(random), n - at);
    for (std::size_t i = 0; i < length; ++i) {
      low += 0.2f * (noise(random) - low);
      out[at + i] = low * std::sin(3.14159f * static_cast<float>(i) / static_cast<float>(length));
    }
    at += length + pause(random);
  }
  return out;
}

// `samples` repeated to exactly n.
std::vector<float> looped(const std::vector<float>& samples, std::size_t n) {
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = samples[i % samples.size()];
  return out;
}

struct Scene {
  std::vector<float> far;
  std::vector<float> voice;  // the second voice alone, in the last third
  std::vector<float> near;   // echo, reflections, noise and the voice
  std::size_t talkFrom = 0;
  bool speech = false;
};

Scene buildScene(bool wantSpeech) {
  Scene s;
  const std::size_t n = kSceneSeconds * kRate;
  std::vector<float> far;
  std::vector<float> voice;
  if (wantSpeech) {
    far = speak("en-us", "The quarterly numbers look better than we expected, mostly because the new "
                         "plan started early in the spring. We should still check the costs of the "
                         "second office before we decide anything about hiring.");
    voice = speak("en-gb+f3", "Sorry to cut in, but I have the figures for the second office here, "
                              "and they are lower than last year.");
  }
  s.speech = !far.empty() && !voice.empty();
  if (!s.speech) {
    far = shapedNoise(n, 1);
    voice = shapedNoise(n, 2);
  }
  s.far = looped(far, n);
  s.talkFrom = n * 2 / 3;
  s.voice.assign(n, 0.0f);
  for (std::size_t i = s.talkFrom; i < n; ++i) s.voice[i] = voice[(i - s.talkFrom) % voice.size()];
  std::mt19937 random(3);
  std::normal_distribution<float> hiss(0.0f, 0.0002f);  // about -74 dBFS
  s.near.assign(n, 0.0f);
  for (std::size_t i = 0; i < n; ++i) {
    auto past = [&](std::size_t d) { return i >= d ? s.far[i - d] : 0.0f; };
    s.near[i] = 0.316f * past(kEchoDelay) + 0.1f * past(kEchoDelay + 31 * 48) +
                0.05f * past(kEchoDelay + 73 * 48) + hiss(random) + s.voice[i];
  }
  return s;
}

// Speech when the tools are there, else shaped noise; or shaped noise on request.
const Scene& scene(bool wantSpeech = true) {
  static const Scene speech = buildScene(true);
  static const Scene noise = buildScene(false);
  return wantSpeech ? speech : noise;
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to && i < s.size(); ++i) sum += static_cast<double>(s[i]) * s[i];
  return sum;
}

double decibels(double ratio) { return 10.0 * std::log10(ratio); }

void BM_EchoQuality(benchmark::State& state) {
  const bool gateOff = state.range(0) == 0;
  const Scene& s = scene(state.range(1) == 1);
  for (auto _ : state) {
    pindrel::recording::EchoCanceller* canceller = nullptr;
    EchoCleaner cleaner(pindrel::testing::testLog(), EchoSwitches{.delay = 400ms, .gateOff = gateOff},
                        [&canceller](std::chrono::milliseconds streamDelay) {
                          auto made = pindrel::recording::makeWebRtcCanceller(streamDelay);
                          canceller = made.get();
                          return made;
                        });
    if (canceller == nullptr) {
      state.SkipWithError("the canceller cannot be created");
      return;
    }
    std::vector<float> out;
    out.reserve(s.far.size() + kDelayLine);
    const std::size_t stretch = 2400;
    std::vector<float> far = s.far;
    std::vector<float> near = s.near;
    far.resize(s.far.size() + kDelayLine, 0.0f);
    near.resize(s.near.size() + kDelayLine, 0.0f);
    for (std::size_t at = 0; at + stretch <= far.size(); at += stretch) {
      auto cleaned = cleaner.process(std::span(far.data() + at, stretch), std::span(near.data() + at, stretch));
      out.insert(out.end(), cleaned.begin(), cleaned.end());
    }
    // The output is the near end one delay line later.
    const std::size_t echoFrom = 2 * kRate;
    state.counters["echo_reduction_dB"] =
        decibels(energy(s.near, echoFrom, s.talkFrom) /
                 energy(out, echoFrom + kDelayLine, s.talkFrom + kDelayLine));
    state.counters["double_talk_level_dB"] =
        decibels(energy(out, s.talkFrom + kDelayLine, s.far.size() + kDelayLine) /
                 energy(s.voice, s.talkFrom, s.far.size()));
    state.counters["reported_delay_ms"] = canceller->statistics().delayMs;
    state.counters["reported_erle_dB"] = canceller->statistics().erleDb;
  }
  // The canceller sees the echo 100 ms late plus the delay line.
  state.counters["true_delay_ms"] = static_cast<double>(kEchoDelay + kDelayLine) / 48.0;
  state.SetLabel(std::string(gateOff ? "canceller alone (gate off)" : "canceller and gate") +
                 (s.speech ? ", speech" : ", shaped noise"));
}
// (gate on, speech wanted)
BENCHMARK(BM_EchoQuality)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The mixer as a recording drives it: the call in 10 ms pieces, the microphone in 4096-frame
// buffers, through its queue. CPU of the whole process per second of sound.
void BM_MixerAndCleanerCpu(benchmark::State& state) {
  const bool withCanceller = state.range(0) == 1;
  const Scene& s = scene();
  pindrel::platform::CommandLineLoop loop;
  pindrel::platform::RealRuntime runtime(loop);
  double audioSeconds = 0;
  double cpuSeconds = 0;
  for (auto _ : state) {
    auto echo = withCanceller
                    ? std::make_unique<EchoCleaner>(pindrel::testing::testLog(), EchoSwitches{}, pindrel::recording::makeWebRtcCanceller)
                    : std::make_unique<EchoCleaner>(pindrel::testing::testLog(), EchoSwitches{}, [](std::chrono::milliseconds) {
                        return std::unique_ptr<pindrel::recording::EchoCanceller>();
                      });
    AudioMixer mixer(runtime, std::move(echo));
    std::size_t mixed = 0;
    mixer.onMixed = [&mixed](const std::vector<float>& block, std::int64_t) { mixed += block.size(); };
    const double start = processCpuSeconds();
    std::size_t micAt = 0;
    for (std::size_t at = 0; at + 480 <= s.far.size(); at += 480) {
      mixer.pushCall(std::vector<float>(s.far.begin() + at, s.far.begin() + at + 480));
      while (micAt + 4096 <= at + 480) {
        mixer.pushMic(std::vector<float>(s.near.begin() + micAt, s.near.begin() + micAt + 4096));
        micAt += 4096;
      }
    }
    mixer.flush();
    const double used = processCpuSeconds() - start;
    state.SetIterationTime(used);
    cpuSeconds += used;
    audioSeconds += static_cast<double>(mixed) / kRate;
  }
  state.counters["core_percent"] = cpuSeconds / audioSeconds * 100.0;
  state.SetLabel(withCanceller ? "with WebRTC AEC3" : "without a canceller");
}
BENCHMARK(BM_MixerAndCleanerCpu)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The cleaner's log lines go to a log of the run's own, not the user's.
  char folder[] = "/tmp/pindrel-echo-bench-XXXXXX";
  if (::mkdtemp(folder) != nullptr) ::setenv("XDG_STATE_HOME", folder, 1);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove_all(folder);
  return 0;
}
