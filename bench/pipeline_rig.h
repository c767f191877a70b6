#pragma once
// A recording's sound pipeline on the real encoders, fed with generated sound as fast as it goes,
// for the whole-process benchmarks: two track writers ("call" and "mic", each writing its AAC
// file), the mixer with WebRTC's echo canceller, and the live-file writer on the FFmpeg segment
// writer, its pieces appended to "live.mp4" in a folder of the run's own, wired as a recording
// wires them.
//
// Feeding faster than real time needs one thing a live capture does not: back-pressure. The live
// writer drops what its encoder cannot take at once, which is right for a live call but would
// make a fast run encode less than it was given. So the segment writer is wrapped: its inputs
// always report ready, and an append waits until the real writer can take it. The feeder keeps
// at most kAheadFrames of sound between the captures and the encoder's input.

#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/dispatch.h"
#include "platform/media/media.h"
#include "platform/audio/pcm_buffer.h"
#include "recording/audio_mixer.h"
#include "recording/live_muxer.h"
#include "common/log.h"
#include "recording/track_writer.h"
#include "support/test_log.h"
#include "voice_generator.h"

extern char** environ;

namespace pindrel::bench {

namespace media = platform::media;
using platform::AudioFormat;
using platform::PcmBuffer;
using platform::SampleType;

inline constexpr int kRate = 48'000;
// The generated scene repeats after this many seconds.
inline constexpr int kLoopSeconds = 20;
// What the captures deliver: the call tap 10 ms cycles of interleaved stereo, the microphone
// 4096-frame buffers of a raw two-channel array (one array per channel).
inline constexpr int kCallFrames = 480;
// What the tap hands on at once (ten of its cycles), as a paced run delivers the call's sound.
inline constexpr int kCallHandOffFrames = 4800;
inline constexpr int kMicFrames = 4096;
inline const AudioFormat kCallFormat{SampleType::float32, kRate, 2, true};
inline const AudioFormat kMicFormat{SampleType::float32, kRate, 2, false};
// Sound allowed between the captures and the encoder's input (1.5 s): well below the mixer's
// 2 s lead that pads a stream, well above its echo delay line.
inline constexpr std::int64_t kAheadFrames = 72'000;

// ---- measuring ------------------------------------------------------------------------------

inline double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

inline double processCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline double threadCpuSeconds() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The cores this process may run on, as nproc counts them.
inline int coreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return CPU_COUNT(&set);
  return static_cast<int>(std::thread::hardware_concurrency());
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when absent.
inline long statusKb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return -1;
}

// Runs a program with an argument list (no shell) and waits for it; its CPU seconds from wait4,
// or nullopt when it could not start or failed.
struct ChildRun {
  double cpuSeconds = 0;
  double userSeconds = 0;
  double wallSeconds = 0;
  int exitStatus = -1;
};
inline std::optional<ChildRun> runChild(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return std::nullopt;
  ChildRun run;
  run.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.userSeconds = seconds(usage.ru_utime);
  run.cpuSeconds = run.userSeconds + seconds(usage.ru_stime);
  run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// ffmpeg's outputs for inputs 0 (the call) and 1 (the microphone), both stereo: their mix into
// 6 s fragmented MP4 pieces in `out` (HLS with fMP4 segments: an initialization segment, then
// numbered fragments), mono AAC at 96 kbit/s, as the live file holds; with `tracks`, also each
// source as a mono AAC file, as the track writers do. `length` is ffmpeg's -t.
inline std::vector<std::string> ffmpegAacOutputs(const std::filesystem::path& out, const std::string& length,
                                                 bool tracks) {
  const std::string down = "pan=mono|c0=0.5*c0+0.5*c1";
  std::vector<std::string> args;
  if (tracks) {
    args = {"-filter_complex",
            "[0:a]" + down + ",asplit[c][cm];[1:a]" + down + ",asplit[m][mm];[cm][mm]amix=inputs=2:normalize=0[mix]",
            "-map", "[c]", "-t", length, "-c:a", "aac", "-b:a", "96k", (out / "call.m4a").string(),
            "-map", "[m]", "-t", length, "-c:a", "aac", "-b:a", "96k", (out / "mic.m4a").string()};
  } else {
    args = {"-filter_complex", "[0:a]" + down + "[c];[1:a]" + down + "[m];[c][m]amix=inputs=2:normalize=0[mix]"};
  }
  args.insert(args.end(), {"-map", "[mix]", "-t", length, "-c:a", "aac", "-b:a", "96k", "-f", "hls",
                           "-hls_time", "6", "-hls_segment_type", "fmp4", "-hls_playlist_type", "vod",
                           "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename",
                           (out / "piece%05d.m4s").string(), (out / "live.m3u8").string()});
  return args;
}

// ffmpeg fed as fast as it goes with the two captures' sound (the raw files "call.f32" and
// "mic.f32" in `dir`, looped), mixing it into 6 s fragmented MP4 pieces (HLS with fMP4 segments:
// an initialization segment, then numbered fragments), mono AAC at 96 kbit/s, as the live file
// holds, in "ffmpeg" in `dir`. With `tracks` (in "ffmpeg-tracks"), it also writes each source as
// a mono AAC file, as the track writers do.
inline std::optional<ChildRun> runFfmpegFedAsFast(const std::filesystem::path& dir, double seconds, bool tracks) {
  namespace fs = std::filesystem;
  const fs::path out = dir / (tracks ? "ffmpeg-tracks" : "ffmpeg");
  fs::remove_all(out);
  fs::create_directories(out);
  const std::string length = std::to_string(seconds);
  std::vector<std::string> args{
      "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
      "-stream_loop", "-1", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", (dir / "call.f32").string(),
      "-stream_loop", "-1", "-f", "f32le", "-ar", "48000", "-ac", "2", "-i", (dir / "mic.f32").string()};
  const auto outputs = ffmpegAacOutputs(out, length, tracks);
  args.insert(args.end(), outputs.begin(), outputs.end());
  auto run = runChild(args);
  if (!run || run->exitStatus != 0) return std::nullopt;
  return run;
}

// "met" when `value` is at most `target`, as the benchmarks print it beside a figure.
inline const char* verdict(double value, double target) { return value <= target ? "met" : "NOT MET"; }

// A number of seconds from "--seconds N", "--minutes N" or "--hours N"; `fallback` otherwise.
inline double lengthOption(int argc, char** argv, double fallback) {
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string option = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (value <= 0) continue;
    if (option == "--seconds") return value;
    if (option == "--minutes") return value * 60;
    if (option == "--hours") return value * 3600;
  }
  return fallback;
}

// ---- the generated scene ----------------------------------------------------------------------

// Noise through a low-pass, in syllables of 120 to 300 ms with pauses of 20 to 250 ms, and now
// and then a longer silence between sentences. Neither voiced nor tonal: the benches' older
// material, kept for comparison.
inline std::vector<float> speechLike(std::size_t n, unsigned seed, float level) {
  std::mt19937 random(seed);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::uniform_int_distribution<std::size_t> syllable(120 * 48, 300 * 48);
  std::uniform_int_distribution<std::size_t> pause(20 * 48, 250 * 48);
  std::uniform_int_distribution<int> sentenceEnd(0, 9);
  std::vector<float> out(n, 0.0f);
  float low = 0, lower = 0;
  for (std::size_t at = 0; at < n;) {
    const std::size_t length = std::min(syllable(random), n - at);
    for (std::size_t i = 0; i < length; ++i) {
      low += 0.25f * (noise(random) - low);
      lower += 0.25f * (low - lower);
      const float envelope = std::sin(static_cast<float>(M_PI) * static_cast<float>(i) / static_cast<float>(length));
      out[at + i] = level * envelope * lower * 3.0f;
    }
    at += length;
    at += sentenceEnd(random) == 0 ? 600 * 48 : pause(random);
  }
  return out;
}

// Samples as a raw file of native floats, as ffmpeg reads "f32le".
inline void writeFloats(const std::filesystem::path& file, const std::vector<float>& samples) {
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
}

// What the generated scene sounds like: voices (the default), the older speech-like noise
// (--noise), or a steady tone and a sine (--tone).
enum class Material { voice, noise, tone };

inline Material materialOption(int argc, char** argv) {
  Material material = Material::voice;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--noise") material = Material::noise;
    if (std::string(argv[i]) == "--tone") material = Material::tone;
  }
  return material;
}

// The material as the benches' output names it.
inline const char* materialName(Material material) {
  switch (material) {
    case Material::voice:
      return "voices (generated speech: a woman on the call talks alone for 10 s, then a man at the microphone "
             "talks too, which hears the call's echo)";
    case Material::noise:
      return "speech-like noise (--noise: low-passed noise cut into syllables, neither voiced nor tonal; the "
             "older material)";
    case Material::tone:
      return "tone (--tone: a 1 kHz tone for the call, a 440 Hz sine for the microphone; the AAC fast coder's "
             "worst case, not what a call sounds like)";
  }
  return "";
}

// kLoopSeconds of both captures' sound. The far end talks in the first half and both talk in the
// second; the microphone hears the far end's echo (100 ms late at -10 dB, plus a weaker
// reflection) and a little room noise on both channels of its array.
struct Scene {
  std::vector<float> call;  // mono; the tap delivers it on both channels
  std::vector<float> micLeft;
  std::vector<float> micRight;

  static Scene of(Material material) {
    switch (material) {
      case Material::noise: return noise();
      case Material::tone: return tone();
      case Material::voice: break;
    }
    return make();
  }

  // Two voices: the call's a woman's at -23 dBFS while she talks (a call played at an ordinary
  // volume), the user's a man's at -26 dBFS (the nominal level of speech on a telephone line).
  static Scene make() {
    const std::size_t n = static_cast<std::size_t>(kLoopSeconds) * kRate;
    return talking(voiceLike(n, kFemaleVoice, 1, -23), voiceLike(n, kMaleVoice, 2, -26));
  }

  // The older material: speech-like noise on both sides.
  static Scene noise() {
    const std::size_t n = static_cast<std::size_t>(kLoopSeconds) * kRate;
    return talking(speechLike(n, 1, 0.3f), speechLike(n, 2, 0.25f));
  }

  // A steady 1 kHz tone for the call and a 440 Hz sine for the microphone: the AAC fast coder's
  // worst case (a steady tone costs it about twice what speech does).
  static Scene tone() {
    const std::size_t n = static_cast<std::size_t>(kLoopSeconds) * kRate;
    Scene scene;
    scene.call.resize(n);
    scene.micLeft.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const double t = static_cast<double>(i) / kRate;
      scene.call[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1000 * t));
      scene.micLeft[i] = static_cast<float>(0.5 * std::sin(2 * M_PI * 440 * t));
    }
    scene.micRight = scene.micLeft;
    return scene;
  }

  // The far end's sound, and the user's voice heard in the second half; the microphone hears the
  // call's echo and the room's hiss throughout.
  static Scene talking(std::vector<float> call, const std::vector<float>& voice) {
    const std::size_t n = call.size();
    Scene scene;
    scene.call = std::move(call);
    std::mt19937 random(3);
    std::normal_distribution<float> hiss(0.0f, 0.002f);
    scene.micLeft.resize(n);
    scene.micRight.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const float echo = (i >= 4800 ? 0.316f * scene.call[i - 4800] : 0.0f) +
                         (i >= 9600 ? 0.1f * scene.call[i - 9600] : 0.0f);
      const float own = i >= n / 2 ? voice[i] : 0.0f;
      scene.micLeft[i] = own + echo + hiss(random);
      scene.micRight[i] = 0.9f * own + echo + hiss(random);
    }
    return scene;
  }

  // `frames` of the call's sound (looped) as interleaved stereo, both channels alike.
  std::vector<float> callStereo(std::size_t frames) const {
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) interleaved[2 * i] = interleaved[2 * i + 1] = call[i % call.size()];
    return interleaved;
  }
  // `frames` of the microphone's sound (looped) as interleaved stereo.
  std::vector<float> micStereo(std::size_t frames) const {
    std::vector<float> interleaved(frames * 2);
    for (std::size_t i = 0; i < frames; ++i) {
      interleaved[2 * i] = micLeft[i % micLeft.size()];
      interleaved[2 * i + 1] = micRight[i % micRight.size()];
    }
    return interleaved;
  }

  // The same sound as two raw interleaved stereo float files, as ffmpeg reads them.
  void writeRaw(const std::filesystem::path& callFile, const std::filesystem::path& micFile) const {
    writeFloats(callFile, callStereo(call.size()));
    writeFloats(micFile, micStereo(call.size()));
  }

  // `seconds` of each side's sound as 16-bit stereo WAV files, as a player plays them.
  void writeWav(const std::filesystem::path& callFile, const std::filesystem::path& micFile, double seconds) const {
    const auto frames = static_cast<std::size_t>(std::llround(seconds * kRate));
    writeWavFile(callFile, callStereo(frames));
    writeWavFile(micFile, micStereo(frames));
  }

 private:
  static void writeWavFile(const std::filesystem::path& file, const std::vector<float>& interleaved) {
    std::vector<std::int16_t> pcm(interleaved.size());
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      pcm[i] = static_cast<std::int16_t>(std::lround(std::clamp(interleaved[i], -1.0f, 1.0f) * 32767.0f));
    }
    const auto dataBytes = static_cast<std::uint32_t>(pcm.size() * sizeof(std::int16_t));
    std::ofstream out(file, std::ios::binary);
    auto u32 = [&out](std::uint32_t v) {
      const char b[4] = {char(v & 0xff), char((v >> 8) & 0xff), char((v >> 16) & 0xff), char((v >> 24) & 0xff)};
      out.write(b, 4);
    };
    auto u16 = [&out](std::uint16_t v) {
      const char b[2] = {char(v & 0xff), char((v >> 8) & 0xff)};
      out.write(b, 2);
    };
    out.write("RIFF", 4);
    u32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);  // PCM
    u16(2);
    u32(kRate);
    u32(kRate * 2 * 2);
    u16(2 * 2);
    u16(16);
    out.write("data", 4);
    u32(dataBytes);
    // Little-endian samples, as WAV holds them (this machine's order).
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(dataBytes));
  }
};

// ---- the window's pictures ----------------------------------------------------------------------

// A meeting window: flat panels and rows of text, and a speaker's tile that moves a little.
class WindowPictures {
 public:
  WindowPictures() : base_(static_cast<std::size_t>(media::kVideoWidth) * media::kVideoHeight * 4) {
    for (int y = 0; y < media::kVideoHeight; ++y) {
      for (int x = 0; x < media::kVideoWidth; ++x) {
        std::uint8_t* p = base_.data() + (static_cast<std::size_t>(y) * media::kVideoWidth + x) * 4;
        const bool text = (y % 24 < 12) && ((x * 7 + y * 3) % 11 < 4) && x > 40 && x < 600;
        const std::uint8_t shade = text ? 30 : (x < 640 ? 235 : 60);
        p[0] = shade;
        p[1] = shade;
        p[2] = static_cast<std::uint8_t>(shade + (x < 640 ? 0 : 20));
        p[3] = 255;
      }
    }
  }

  // Frame k, in a buffer of the pool as a capture fills it: the static window copied, then the
  // tile drawn where it is now. Null while the pool has none free.
  media::Picture frame(media::PixelBufferPool& pool, std::int64_t k) {
    auto buffer = pool.take();
    if (!buffer) return nullptr;
    std::memcpy(buffer->data(), base_.data(), base_.size());
    const int cx = 900 + static_cast<int>(20 * std::sin(static_cast<double>(k) * 0.2));
    const int cy = 360 + static_cast<int>(8 * std::cos(static_cast<double>(k) * 0.13));
    for (int y = cy - 90; y < cy + 90; ++y) {
      std::uint8_t* row = buffer->data() + static_cast<std::size_t>(y) * buffer->bytesPerRow();
      for (int x = cx - 160; x < cx + 160; ++x) {
        std::uint8_t* p = row + x * 4;
        const int d = (x - cx) * (x - cx) / 4 + (y - cy) * (y - cy);
        const auto v = static_cast<std::uint8_t>(std::clamp(200 - d / 40, 40, 200));
        p[0] = v / 2;
        p[1] = static_cast<std::uint8_t>(v * 3 / 4);
        p[2] = v;
      }
    }
    return buffer;
  }

 private:
  std::vector<std::uint8_t> base_;
};

// ---- back-pressure on the encoder -----------------------------------------------------------------

// How far the encoder's input has come; shared by the wrapped writer and the feeder.
struct EncoderProgress {
  std::mutex mutex;
  std::condition_variable changed;
  std::int64_t audioTaken = 0;  // index after the last sample the real writer took
  std::int64_t framesTaken = 0;

  void tookAudio(std::int64_t end) {
    {
      std::lock_guard lock(mutex);
      audioTaken = std::max(audioTaken, end);
    }
    changed.notify_all();
  }
  void tookFrame() {
    {
      std::lock_guard lock(mutex);
      ++framesTaken;
    }
    changed.notify_all();
  }
};

// The real FFmpeg writer whose appends wait for room instead of being refused.
class PatientWriter : public media::SegmentWriter {
 public:
  PatientWriter(std::unique_ptr<media::SegmentWriter> inner, EncoderProgress& progress)
      : inner_(std::move(inner)), progress_(progress) {}

  void setOnSegment(OnSegment onSegment) override { inner_->setOnSegment(std::move(onSegment)); }
  bool start() override { return inner_->start(); }
  media::WriterStatus status() const override { return inner_->status(); }
  std::optional<media::WriterError> error() const override { return inner_->error(); }
  bool readyForAudio() const override { return true; }
  bool appendAudio(std::span<const float> samples, std::int64_t firstSample) override {
    waitUntil([this] { return inner_->readyForAudio(); });
    const bool taken = inner_->appendAudio(samples, firstSample);
    progress_.tookAudio(firstSample + static_cast<std::int64_t>(samples.size()));
    return taken;
  }
  bool readyForVideo() const override { return true; }
  bool appendVideo(media::Picture picture, std::int64_t time) override {
    waitUntil([this] { return inner_->readyForVideo(); });
    const bool taken = inner_->appendVideo(std::move(picture), time);
    progress_.tookFrame();
    return taken;
  }
  void finish() override { inner_->finish(); }
  media::PixelBufferPool* pixelBufferPool() override { return inner_->pixelBufferPool(); }

  // Milliseconds the appends spent waiting for the encoder.
  static std::atomic<std::int64_t>& waitedMs() {
    static std::atomic<std::int64_t> total{0};
    return total;
  }

 private:
  // A writer that takes nothing for 10 s is stalled: say so and let the append be refused.
  template <typename Ready>
  void waitUntil(Ready ready) {
    int waited = 0;
    while (!ready() && inner_->status() == media::WriterStatus::writing) {
      if (++waited > 10'000) {
        std::fprintf(stderr, "STALL: the segment writer took no input for 10 s\n");
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      waitedMs().fetch_add(1);
    }
  }

  std::unique_ptr<media::SegmentWriter> inner_;
  EncoderProgress& progress_;
};

// ---- the pipeline ---------------------------------------------------------------------------------

struct RunFigures {
  double audioSeconds = 0;     // fed to each capture
  double wallSeconds = 0;
  double processCpu = 0;       // every thread, from the first buffer to the last piece
  double feederCpu = 0;        // making the captures' buffers and the window's pictures
  std::int64_t mixedSamples = 0;
  std::int64_t framesFed = 0;
  std::int64_t framesTaken = 0;
  int pieces = 0;
  std::uintmax_t liveBytes = 0;
  double callTrackSeconds = 0;
  double micTrackSeconds = 0;
  std::int64_t encoderWaitMs = 0;
  std::string log;             // the lines the run logged
};

struct RunOptions {
  double audioSeconds = 60;
  bool video = false;
  // Called on the feeder after each whole second of sound fed, with that count; may read memory.
  std::function<void(std::int64_t secondsFed)> everySecond;
  // Seconds fed before the measurement starts (RSS, CPU); the caller's `atWarm` runs then.
  double warmUpSeconds = 0;
  std::function<void()> atWarm;
  // Only the two track writers and their files: the mixer and the live file get nothing.
  bool tracksOnly = false;
  // Each buffer is handed on when a capture would have it, at the pace of real time.
  bool paced = false;
  // Called on the feeder after the last buffer is fed, before the pipeline finishes (closing the
  // tracks ends their threads), to read its threads by name.
  std::function<void()> atLastFed;
};

// One run in `dir` (created if missing): the pipeline is built, fed, finished and torn down.
inline RunFigures runPipeline(const std::filesystem::path& dir, const Scene& scene,
                              const RunOptions& options) {
  namespace fs = std::filesystem;
  using recording::AudioMixer;
  using recording::LiveMuxer;
  using recording::TrackWriter;
  fs::create_directories(dir);

  RunFigures figures;
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  EncoderProgress progress;
  PatientWriter::waitedMs().store(0);
  const auto capture = pindrel::testing::testLog().beginCapture();

  // The recording clock for pictures: the time fed so far (video frames are stamped with it).
  std::atomic<double> clockSeconds{0};
  std::mutex pieceMutex;
  int pieces = 0;
  std::ofstream live(dir / "live.mp4", std::ios::binary | std::ios::trunc);
  LiveMuxer::Hooks hooks;
  hooks.onSegment = [&](int, std::vector<std::uint8_t> bytes) {
    std::lock_guard lock(pieceMutex);
    live.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    live.flush();
    ++pieces;
  };
  hooks.clock = [&] {
    return std::chrono::duration_cast<platform::Duration>(
        std::chrono::duration<double>(clockSeconds.load()));
  };
  auto muxer = std::make_unique<LiveMuxer>(
      runtime, pindrel::testing::testLog(), options.video, hooks, [&progress](const media::WriterSettings& settings) {
        return std::make_unique<PatientWriter>(media::makeSegmentWriter(settings), progress);
      });
  auto mixer = std::make_unique<AudioMixer>(runtime, pindrel::testing::testLog());
  std::atomic<std::int64_t> mixed{0};
  mixer->onMixed = [&muxer, &mixed](const std::vector<float>& samples, std::int64_t index) {
    mixed.fetch_add(static_cast<std::int64_t>(samples.size()));
    muxer->appendAudio(samples, index);
  };
  auto callTrack = std::make_unique<TrackWriter>(runtime, pindrel::testing::testLog(), "call", dir / "call.m4a");
  auto micTrack = std::make_unique<TrackWriter>(runtime, pindrel::testing::testLog(), "mic", dir / "mic.m4a");
  if (!options.tracksOnly) {
    callTrack->setOnFrames([m = mixer.get()](std::vector<float> block) { m->pushCall(std::move(block)); });
    micTrack->setOnFrames([m = mixer.get()](std::vector<float> block) { m->pushMic(std::move(block)); });
  }
  callTrack->start();
  micTrack->start();

  media::PixelBufferPool pool({.maxBuffers = 16});
  WindowPictures pictures;

  const auto total = static_cast<std::int64_t>(std::llround(options.audioSeconds * kRate));
  const auto warm = static_cast<std::int64_t>(std::llround(options.warmUpSeconds * kRate));
  const auto loopFrames = static_cast<std::int64_t>(scene.call.size());
  const auto origin = runtime.clock().steadyNow();
  auto stamp = [&](std::int64_t frame) {
    return origin + std::chrono::duration_cast<platform::Duration>(
                        std::chrono::duration<double>(static_cast<double>(frame) / kRate));
  };
  std::int64_t drainedSecond = 0;
  auto waitForEncoder = [&](std::int64_t fedUpTo) {
    if (options.tracksOnly) {
      // Without an encoder to watch, the tracks' queues are drained once a second of sound.
      if (fedUpTo / kRate > drainedSecond) {
        drainedSecond = fedUpTo / kRate;
        callTrack->flush();
        micTrack->flush();
      }
      return;
    }
    std::unique_lock lock(progress.mutex);
    progress.changed.wait(lock, [&] { return fedUpTo - progress.audioTaken <= kAheadFrames; });
  };

  std::int64_t callFed = 0, micFed = 0, framesFed = 0, nextSecond = 1;
  double cpuStart = processCpuSeconds(), feederStart = threadCpuSeconds();
  auto wallStart = std::chrono::steady_clock::now();
  bool measuring = warm == 0;
  const auto paceStart = std::chrono::steady_clock::now();
  auto waitForPace = [&](std::int64_t end) {
    if (options.paced) std::this_thread::sleep_until(paceStart + std::chrono::microseconds(end * 1'000'000 / kRate));
  };
  while (callFed < total || micFed < total) {
    // Whichever capture is behind delivers its next buffer; pictures follow the sound's time.
    if (callFed <= micFed && callFed < total) {
      const int n = static_cast<int>(std::min<std::int64_t>(options.paced ? kCallHandOffFrames : kCallFrames,
                                                            total - callFed));
      waitForPace(callFed + n);
      PcmBuffer buffer(kCallFormat, n);
      auto plane = buffer.floatPlane(0);
      for (int i = 0; i < n; ++i) {
        plane[2 * i] = plane[2 * i + 1] = scene.call[static_cast<std::size_t>((callFed + i) % loopFrames)];
      }
      buffer.captureTime = stamp(callFed);
      callTrack->append(std::move(buffer));
      callFed += n;
    } else {
      const int n = static_cast<int>(std::min<std::int64_t>(kMicFrames, total - micFed));
      waitForPace(micFed + n);
      PcmBuffer buffer(kMicFormat, n);
      auto left = buffer.floatPlane(0), right = buffer.floatPlane(1);
      for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>((micFed + i) % loopFrames);
        left[i] = scene.micLeft[at];
        right[i] = scene.micRight[at];
      }
      buffer.captureTime = stamp(micFed);
      micTrack->append(std::move(buffer));
      micFed += n;
    }
    const std::int64_t fed = std::min(callFed, micFed);
    clockSeconds.store(static_cast<double>(fed) / kRate);
    while (options.video && framesFed * kRate / 30 < fed) {
      media::Picture picture = pictures.frame(pool, framesFed);
      if (!picture) {  // every buffer is still held downstream
        std::unique_lock lock(progress.mutex);
        progress.changed.wait_for(lock, std::chrono::milliseconds(5));
        continue;
      }
      muxer->appendFrame(std::move(picture), LiveMuxer::Seconds(static_cast<double>(framesFed) / 30));
      ++framesFed;
    }
    if (!measuring && fed >= warm) {
      measuring = true;
      if (options.atWarm) options.atWarm();
      cpuStart = processCpuSeconds();
      feederStart = threadCpuSeconds();
      wallStart = std::chrono::steady_clock::now();
    }
    while (fed >= nextSecond * kRate) {
      if (options.everySecond) options.everySecond(nextSecond);
      ++nextSecond;
    }
    waitForEncoder(fed);
  }
  figures.feederCpu = threadCpuSeconds() - feederStart;
  if (options.atLastFed) options.atLastFed();

  // Finishing as a recording does: the tracks close, the mixer mixes what is left, the live
  // writer hands out its last pieces.
  callTrack->close();
  micTrack->close();
  mixer->flush();
  muxer->finish();
  figures.processCpu = processCpuSeconds() - cpuStart;
  figures.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
  figures.callTrackSeconds = std::chrono::duration<double>(callTrack->seconds()).count();
  figures.micTrackSeconds = std::chrono::duration<double>(micTrack->seconds()).count();

  callTrack.reset();
  micTrack.reset();
  muxer.reset();
  mixer.reset();
  live.close();
  pindrel::testing::testLog().flush();
  figures.log = pindrel::testing::testLog().endCapture(capture);
  figures.audioSeconds = static_cast<double>(total - (warm > 0 ? warm : 0)) / kRate;
  figures.mixedSamples = mixed.load();
  figures.framesFed = framesFed;
  {
    std::lock_guard lock(progress.mutex);
    figures.framesTaken = progress.framesTaken;
  }
  figures.pieces = pieces;
  figures.liveBytes = fs::file_size(dir / "live.mp4");
  figures.encoderWaitMs = PatientWriter::waitedMs().load();
  return figures;
}

// The media duration ffprobe finds in a file; -1 when it cannot tell.
inline double probedSeconds(const std::filesystem::path& file) {
  int out[2];
  if (::pipe(out) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args{"ffprobe", "-v", "error", "-show_entries", "format=duration",
                                "-of", "csv=p=0", file.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const bool started = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char chunk[256];
  ssize_t got;
  while ((got = ::read(out[0], chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<std::size_t>(got));
  ::close(out[0]);
  if (!started) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return text.empty() ? -1 : std::atof(text.c_str());
}

// A folder of the run's own under the temp folder; the log goes there too, not to the user's.
inline std::filesystem::path benchFolder(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
  return dir;
}

// The end of a whole-process benchmark's run: the load it ran under, the ratio over all rounds,
// and with --keep a copy of its folder (which goes with its temporary home) under `name`.
inline void finishRounds(int rounds, const char* ratioTitle, double sumOurs, double sumTheirs, bool keep,
                         const std::filesystem::path& dir, const std::string& name) {
  if (rounds > 1) std::printf("\nall rounds: CPU ratio %s %.2f\n", ratioTitle, sumOurs / sumTheirs);
  double loadAverage[3] = {};
  ::getloadavg(loadAverage, 3);
  std::printf("load average at the end %.1f %.1f %.1f\n", loadAverage[0], loadAverage[1], loadAverage[2]);
  if (keep) {
    const auto kept = std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    std::filesystem::copy(dir, kept, std::filesystem::copy_options::recursive);
    std::printf("kept %s\n", kept.c_str());
  }
}

// Lines of the run's log that hold `text`.
inline std::vector<std::string> logLines(const std::string& log, const std::string& text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < log.size()) {
    std::size_t end = log.find('\n', at);
    if (end == std::string::npos) end = log.size();
    std::string line = log.substr(at, end - at);
    if (line.find(text) != std::string::npos) lines.push_back(line);
    at = end + 1;
  }
  return lines;
}

}  // namespace pindrel::bench
