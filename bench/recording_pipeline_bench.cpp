// The whole recording pipeline on the real parts: both track writers (AAC files), the mixer with
// WebRTC's echo canceller, the live file in pieces on disk. The captures are left out: generated
// sound is handed to the track writers as the captures would hand it on (the microphone in 4096-
// frame mono buffers, the call in 480-frame stereo cycles).
//
//   BM_PipelineSound        sound only, fed at up to kSpeedUp times real time: core_share is CPU
//                           seconds per second of sound (goal at most 0.03)
//   BM_PipelineWithVideo    sound and 1280 × 720 pictures at 30 a second, in real time (goal at
//                           most 0.15)
//   BM_AgainstFfmpeg        the same sound, once through ours and once through ffmpeg's command
//                           line mixing both sources into 6 s fragmented MP4 pieces with AAC (no
//                           echo cleaning): ratio is ours over ffmpeg's CPU (goal at most 1.0)
//   BM_ThreeHoursMemory     three hours of sound as fast as the pipeline takes it: resident
//                           memory after the first minute and at the end (goal: growth ≤ 3 MB)
// Every run also reports the machine's core count ("cores") and what the live file dropped.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core_share.h"
#include "platform/audio_engine_sim.h"
#include "platform/audio_hw_sim.h"
#include "platform/dispatch.h"
#include "platform/media_export.h"
#include "platform/screen_simulated.h"
#include "recording/audio_capture.h"
#include "recording/core_audio.h"
#include "recording/log.h"
#include "recording/recording.h"
#include "recording/track_writer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pindrel::bench::processCpuSeconds;
using pindrel::platform::AudioFormat;
using pindrel::platform::PcmBuffer;
using pindrel::platform::SampleType;
namespace recording = pindrel::recording;
namespace platform = pindrel::platform;

constexpr int kRate = 48000;
// Sound-only runs go at most this many times faster than real time, so that the live file's
// bounded input never has to drop what the encoder has not taken yet.
constexpr double kSpeedUp = 25;

double residentMB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// A voice-like signal: noise shaped into syllables, a different one per source.
std::vector<float> voice(int seconds, std::uint32_t seed, float level) {
  std::vector<float> out(static_cast<std::size_t>(seconds) * kRate);
  std::uint32_t noise = seed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    noise = noise * 1664525u + 1013904223u;
    float white = static_cast<float>(noise >> 8) / 8388608.0f - 1.0f;
    double t = static_cast<double>(i) / kRate;
    float envelope = static_cast<float>(0.5 + 0.5 * std::sin(2 * M_PI * 3.1 * t + seed));
    out[i] = level * envelope * (0.6f * white + 0.4f * static_cast<float>(std::sin(2 * M_PI * 180 * t)));
  }
  return out;
}

// One recording on the real parts, in a folder of the run's own.
class Pipeline {
 public:
  explicit Pipeline(bool video)
      : home_(fs::temp_directory_path() / ("pindrel-pipeline-bench-" + std::to_string(::getpid()))),
        runtime_(loop_) {
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
    services_ = std::make_unique<recording::RecordingServices>(recording::RecordingServices{
        runtime_,
        platform::ffmpegExporter(),
        [this] { return std::make_unique<recording::ProcessTap>(runtime_, hardware_, ca_, ::getpid()); },
        [this] { return std::make_unique<recording::MicCapture>(runtime_, *engines_, ca_); },
        [](const pindrel::common::CallApp&) { return std::vector<std::uint32_t>{}; },
    });
    services_->screen = &screen_;
    platform::ScreenWindow window;
    window.id = 7;
    window.title = "Zoom Meeting";
    window.width = 1280;
    window.height = 720;
    window.owner = platform::ScreenApp{"us.zoom.xos", "Zoom"};
    screen_.setWindows({window});
    recording::Recording::Options options;
    options.title = "Bench";
    options.reason = "bench";
    options.video = video;
    options.source = {pindrel::common::CallApp::byKey("zoom"), std::nullopt};
    recording_ = recording::Recording::create(*services_, options);
    recording_->start();
  }
  ~Pipeline() {
    recording_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }

  // Hands `from`..`to` seconds of both sources to the track writers.
  void feed(const std::vector<float>& mic, const std::vector<float>& call, std::size_t from,
            std::size_t to) {
    for (std::size_t at = from; at < to; at += 4096) {
      int frames = static_cast<int>(std::min<std::size_t>(4096, to - at));
      PcmBuffer buffer(AudioFormat::monoFloat48k(), frames);
      std::copy_n(mic.begin() + static_cast<long>(at % mic.size()), frames, buffer.floatPlane(0).begin());
      recording_->micTrack().append(std::move(buffer));
    }
    for (std::size_t at = from; at < to; at += 480) {
      int frames = static_cast<int>(std::min<std::size_t>(480, to - at));
      PcmBuffer buffer({SampleType::float32, kRate, 2, true}, frames);
      auto samples = buffer.floatPlane(0);
      for (int i = 0; i < frames; ++i) {
        float v = call[(at + static_cast<std::size_t>(i)) % call.size()];
        samples[static_cast<std::size_t>(2 * i)] = v;
        samples[static_cast<std::size_t>(2 * i + 1)] = v;
      }
      recording_->callTrack().append(std::move(buffer));
    }
  }
  // Waits until both track writers have written what was fed.
  void drainTracks() { (void)recording_->duration(); }
  void pushFrame(platform::media::Picture picture) {
    screen_.pushFrame(7, {platform::FrameStatus::complete, std::move(picture)});
  }
  // Finishes with the local copy; returns the log of the run.
  std::string finish() {
    recording_->finish("bench", true, 0, [this](std::optional<fs::path>) { loop_.quit(0); });
    loop_.run();
    recording::Log::shared().flush();
    std::ifstream in(recording::Log::shared().url());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  fs::path home_;
  platform::CommandLineLoop loop_;
  platform::RealRuntime runtime_;
  platform::audio_hw::SimulatedAudioHardware hardware_;
  std::shared_ptr<platform::audio_engine::SimulatedAudioEngines> engines_ =
      platform::audio_engine::SimulatedAudioEngines::make();
  recording::CA ca_{hardware_};
  platform::SimulatedScreen screen_;
  std::unique_ptr<recording::RecordingServices> services_;
  std::shared_ptr<recording::Recording> recording_;
};

double droppedSamples(const std::string& log) {
  double dropped = 0;
  for (std::size_t at = log.find("Live file: "); at != std::string::npos;
       at = log.find("Live file: ", at + 1)) {
    dropped += std::atof(log.c_str() + at + 11);
  }
  return dropped;
}

void setCommon(benchmark::State& state) {
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}

// Runs the pipeline on `seconds` of sound at kSpeedUp; CPU seconds per second of sound.
double runSound(int seconds, double* dropped) {
  const std::vector<float> mic = voice(60, 1, 0.3f);
  const std::vector<float> call = voice(60, 2, 0.3f);
  Pipeline pipeline(false);
  double cpuBefore = processCpuSeconds();
  auto start = std::chrono::steady_clock::now();
  for (int s = 0; s < seconds; ++s) {
    pipeline.feed(mic, call, static_cast<std::size_t>(s) * kRate, static_cast<std::size_t>(s + 1) * kRate);
    std::this_thread::sleep_until(start + std::chrono::duration<double>((s + 1) / kSpeedUp));
  }
  std::string log = pipeline.finish();
  if (dropped) *dropped = droppedSamples(log);
  return (processCpuSeconds() - cpuBefore) / seconds;
}

void BM_PipelineSound(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  double share = 0, dropped = 0;
  for (auto _ : state) share = runSound(seconds, &dropped);
  state.counters["core_share"] = share;
  state.counters["audio_s"] = seconds;
  state.counters["dropped_samples"] = dropped;
  setCommon(state);
}
BENCHMARK(BM_PipelineSound)->Arg(300)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PipelineWithVideo(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  const std::vector<float> mic = voice(60, 1, 0.3f);
  const std::vector<float> call = voice(60, 2, 0.3f);
  double share = 0, dropped = 0;
  for (auto _ : state) {
    Pipeline pipeline(true);
    platform::media::PixelBufferPool pool;
    double cpuBefore = processCpuSeconds();
    auto start = std::chrono::steady_clock::now();
    int frame = 0;
    for (int tick = 0; tick < seconds * 30; ++tick) {
      if (tick % 3 == 0) {
        std::size_t from = static_cast<std::size_t>(tick / 3) * (kRate / 10);
        pipeline.feed(mic, call, from, from + kRate / 10);
      }
      if (auto buffer = pool.take()) {
        // A mostly still picture with a small moving tile, as a speaker in a meeting window.
        if (frame == 0) buffer->fillBlack();
        std::uint8_t* px = buffer->data();
        for (int y = 300; y < 420; ++y) {
          for (int x = 560; x < 720; ++x) {
            std::size_t at = static_cast<std::size_t>(y) * buffer->bytesPerRow() + static_cast<std::size_t>(x) * 4;
            px[at] = static_cast<std::uint8_t>(frame * 3 + x);
            px[at + 1] = static_cast<std::uint8_t>(frame + y);
            px[at + 2] = 90;
            px[at + 3] = 255;
          }
        }
        pipeline.pushFrame(std::move(buffer));
      }
      ++frame;
      std::this_thread::sleep_until(start + std::chrono::duration<double>((tick + 1) / 30.0));
    }
    dropped = droppedSamples(pipeline.finish());
    share = (processCpuSeconds() - cpuBefore) / seconds;
  }
  state.counters["core_share"] = share;
  state.counters["audio_s"] = seconds;
  state.counters["dropped"] = dropped;
  setCommon(state);
}
BENCHMARK(BM_PipelineWithVideo)->Arg(30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

bool writeWav(const fs::path& file, const std::vector<float>& samples, int seconds) {
  std::ofstream out(file, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t bytes = static_cast<std::uint32_t>(seconds) * kRate * 4;
  out.write("RIFF", 4);
  u32(36 + bytes);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(3);  // float
  u16(1);
  u32(kRate);
  u32(kRate * 4);
  u16(4);
  u16(32);
  out.write("data", 4);
  u32(bytes);
  for (int s = 0; s < seconds; ++s) {
    out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(kRate * 4));
  }
  return static_cast<bool>(out);
}

// CPU seconds that ffmpeg's command line takes for the same mix, or a negative number.
double ffmpegCpu(int seconds) {
  fs::path dir = fs::temp_directory_path() / ("pindrel-ffmpeg-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::vector<float> mic = voice(1, 1, 0.3f);
  const std::vector<float> call = voice(1, 2, 0.3f);
  if (!writeWav(dir / "mic.wav", mic, seconds) || !writeWav(dir / "call.wav", call, seconds)) return -1;
  std::vector<std::string> args = {
      "ffmpeg", "-v", "error", "-y", "-i", (dir / "call.wav").string(), "-i",
      (dir / "mic.wav").string(), "-filter_complex", "amix=inputs=2:normalize=0", "-ac", "1",
      "-c:a", "aac", "-b:a", "96k", "-f", "mp4", "-movflags",
      "empty_moov+default_base_moof+frag_keyframe", "-frag_duration", "6000000",
      (dir / "mix.mp4").string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  rusage before{};
  getrusage(RUSAGE_CHILDREN, &before);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "ffmpeg", nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  rusage after{};
  getrusage(RUSAGE_CHILDREN, &after);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return secs(after.ru_utime) + secs(after.ru_stime) - secs(before.ru_utime) - secs(before.ru_stime);
}

void BM_AgainstFfmpeg(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    ours = runSound(seconds, nullptr) * seconds;
    theirs = ffmpegCpu(seconds);
  }
  state.counters["ours_cpu_s"] = ours;
  state.counters["ffmpeg_cpu_s"] = theirs;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : -1;
  setCommon(state);
}
BENCHMARK(BM_AgainstFfmpeg)->Arg(120)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ThreeHoursMemory(benchmark::State& state) {
  const int seconds = static_cast<int>(state.range(0));
  double start = 0, end = 0, dropped = 0;
  for (auto _ : state) {
    const std::vector<float> mic = voice(60, 1, 0.3f);
    const std::vector<float> call = voice(60, 2, 0.3f);
    Pipeline pipeline(false);
    for (int s = 0; s < seconds; s += 10) {
      pipeline.feed(mic, call, static_cast<std::size_t>(s) * kRate, static_cast<std::size_t>(s + 10) * kRate);
      // The track writers set the pace; the live file's input is bounded in time, so give the
      // encoder its share of real time as well.
      pipeline.drainTracks();
      std::this_thread::sleep_for(std::chrono::duration<double>(10 / 60.0));
      if (s == 60) start = residentMB();
    }
    end = residentMB();
    dropped = droppedSamples(pipeline.finish());
  }
  state.counters["rss_after_1min_mb"] = start;
  state.counters["rss_end_mb"] = end;
  state.counters["growth_mb"] = end - start;
  state.counters["audio_s"] = seconds;
  state.counters["dropped_samples"] = dropped;
  setCommon(state);
}
BENCHMARK(BM_ThreeHoursMemory)->Arg(3 * 3600)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
