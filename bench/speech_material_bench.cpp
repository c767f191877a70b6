// How the benchmarks' generated sound compares with speech: for each material, the long-term
// spectrum by octave band, the share of 10 ms frames that are voiced, unvoiced and silent, the
// pitch of the voiced ones, the syllable rhythm (the peak of the level's modulation spectrum),
// and what ffmpeg's command line costs to encode it as mono AAC at 96 kbit/s, 48 kHz, with the
// fast coder (the recorder's) and with its default one (the comparison benches' ffmpeg).
//
//   speech_material_bench [--seconds N] [--repeats R] [--speech FILE[=LABEL]]... [--keep]
//
// The materials: the generated voice (a man's and a woman's, as the scene's two sides), the
// older speech-like noise, the 1 kHz tone, and any recorded or synthesized speech given with
// --speech (anything ffmpeg reads; taken as mono at 48 kHz). Generated materials are N seconds
// long (default 86); encode figures are user CPU seconds, the mean of R runs (default 3), also
// per second of sound since given files have their own lengths.

#include <array>
#include <complex>
#include <cstdio>
#include <string>
#include <vector>

#include "pipeline_rig.h"
#include "voice_generator.h"

namespace {

namespace fs = std::filesystem;
using namespace pindrel::bench;

struct Sound {
  std::string label;
  std::vector<float> samples;  // mono, 48 kHz
};

// ---- analysis -------------------------------------------------------------------------------

void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const std::complex<double> step = std::polar(1.0, -2 * M_PI / static_cast<double>(len));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1);
      for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
        const auto u = a[i + k], v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
      }
    }
  }
}

constexpr std::array<double, 8> kOctaves{125, 250, 500, 1000, 2000, 4000, 8000, 16000};

// Long-term spectrum (Hann windows of 4096, half overlapping), power per octave band in dB
// against the whole signal's.
std::array<double, 8> octaveLevels(const std::vector<float>& x) {
  constexpr std::size_t kSize = 4096;
  std::vector<double> power(kSize / 2 + 1, 0.0);
  std::vector<std::complex<double>> frame(kSize);
  for (std::size_t at = 0; at + kSize <= x.size(); at += kSize / 2) {
    for (std::size_t i = 0; i < kSize; ++i) {
      const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / kSize);
      frame[i] = hann * x[at + i];
    }
    fft(frame);
    for (std::size_t k = 0; k <= kSize / 2; ++k) power[k] += std::norm(frame[k]);
  }
  double total = 0;
  for (std::size_t k = 1; k <= kSize / 2; ++k) total += power[k];
  std::array<double, 8> levels{};
  for (std::size_t b = 0; b < kOctaves.size(); ++b) {
    const double low = kOctaves[b] / std::sqrt(2.0), high = kOctaves[b] * std::sqrt(2.0);
    double sum = 0;
    for (std::size_t k = 1; k <= kSize / 2; ++k) {
      const double f = static_cast<double>(k) * kRate / kSize;
      if (f >= low && f < high) sum += power[k];
    }
    levels[b] = 10 * std::log10(std::max(sum, 1e-30) / std::max(total, 1e-30));
  }
  return levels;
}

struct Frames {
  double voiced = 0, unvoiced = 0, silent = 0;  // shares of the 10 ms frames
  double pitchMedian = 0, pitchLow = 0, pitchHigh = 0;  // Hz, voiced frames: median, 10th and 90th percentile
  double activeDbfs = -200, peakDbfs = -200;
  double syllablesPerSecond = 0;  // level peaks a second of sound that is not silent
  double modulationPeakHz = 0;  // the third-octave band where the level's modulation peaks
};

// 10 ms frames: silent below 40 dB under the loudest frames (their 95th percentile), else voiced
// where the sound (low-passed, at 12 kHz) correlates with itself at a lag of a pitch period
// (60-400 Hz) by 0.5 or more, else unvoiced.
Frames frameShares(const std::vector<float>& x) {
  constexpr std::size_t kFrame = 480, kDown = 4, kWindow = 480;  // 40 ms at 12 kHz
  constexpr std::size_t kMinLag = 30, kMaxLag = 200;
  // Low-pass at about 1.5 kHz (two one-pole sections), then keep every fourth sample.
  std::vector<double> low;
  double a = 0, b = 0, peak = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    a += 0.18 * (x[i] - a);
    b += 0.18 * (a - b);
    if (i % kDown == 0) low.push_back(b);
    peak = std::max(peak, std::abs(static_cast<double>(x[i])));
  }
  const std::size_t frames = x.size() / kFrame;
  std::vector<double> rms(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    double sum = 0;
    for (std::size_t i = 0; i < kFrame; ++i) sum += static_cast<double>(x[f * kFrame + i]) * x[f * kFrame + i];
    rms[f] = std::sqrt(sum / kFrame);
  }
  std::vector<double> sorted = rms;
  std::sort(sorted.begin(), sorted.end());
  const double loud = sorted.empty() ? 0 : sorted[sorted.size() * 95 / 100];
  const double floor = std::max(loud * 0.01, 1e-5);

  Frames out;
  std::vector<double> pitches;
  std::vector<bool> isVoiced(frames, false);
  double activeSum = 0;
  std::size_t active = 0, voiced = 0, unvoiced = 0;
  for (std::size_t f = 0; f < frames; ++f) {
    if (rms[f] < floor) continue;
    activeSum += rms[f] * rms[f];
    ++active;
    const std::size_t centre = (f * kFrame + kFrame / 2) / kDown;
    const std::size_t from = centre >= kWindow / 2 ? centre - kWindow / 2 : 0;
    double best = 0;
    std::size_t bestLag = 0;
    if (from + kWindow + kMaxLag <= low.size()) {
      for (std::size_t lag = kMinLag; lag <= kMaxLag; ++lag) {
        double xy = 0, xx = 0, yy = 0;
        for (std::size_t i = 0; i < kWindow; ++i) {
          const double p = low[from + i], q = low[from + i + lag];
          xy += p * q;
          xx += p * p;
          yy += q * q;
        }
        const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0;
        if (r > best) best = r, bestLag = lag;
      }
    }
    if (best >= 0.5) {
      ++voiced;
      isVoiced[f] = true;
      pitches.push_back(kRate / static_cast<double>(kDown) / static_cast<double>(bestLag));
    } else {
      ++unvoiced;
    }
  }
  const double n = static_cast<double>(std::max<std::size_t>(frames, 1));
  out.voiced = static_cast<double>(voiced) / n;
  out.unvoiced = static_cast<double>(unvoiced) / n;
  out.silent = std::max(0.0, 1 - out.voiced - out.unvoiced);
  std::sort(pitches.begin(), pitches.end());
  if (!pitches.empty()) {
    out.pitchMedian = pitches[pitches.size() / 2];
    out.pitchLow = pitches[pitches.size() / 10];
    out.pitchHigh = pitches[pitches.size() * 9 / 10];
  }
  if (active > 0) out.activeDbfs = 10 * std::log10(activeSum / static_cast<double>(active));
  if (peak > 0) out.peakDbfs = 20 * std::log10(peak);

  // Syllable nuclei as a level peak (the 10 ms frames' level in dB, over 30 ms) in a voiced,
  // non-silent frame that stands 3 dB above the lowest point since the last peak.
  {
    std::vector<double> level(frames);
    for (std::size_t f = 0; f < frames; ++f) {
      double sum = 0;
      int k = 0;
      for (std::size_t g = f > 0 ? f - 1 : 0; g <= f + 1 && g < frames; ++g, ++k) sum += rms[g] * rms[g];
      level[f] = 10 * std::log10(std::max(sum / k, 1e-12));
    }
    std::size_t peaks = 0;
    double trough = 1e9;
    for (std::size_t f = 1; f + 1 < frames; ++f) {
      trough = std::min(trough, level[f]);
      if (rms[f] < floor || !isVoiced[f]) continue;
      if (level[f] >= level[f - 1] && level[f] > level[f + 1] && level[f] - trough >= 3) {
        ++peaks;
        trough = level[f];
      }
    }
    out.syllablesPerSecond = active > 0 ? static_cast<double>(peaks) / (static_cast<double>(active) / 100) : 0;
  }

  // The level's modulation: the frames' RMS (100 a second), its mean taken off, over 2^15 frames.
  std::vector<std::complex<double>> envelope(1u << 15);
  double mean = 0;
  for (double r : rms) mean += r / n;
  for (std::size_t f = 0; f < frames && f < envelope.size(); ++f) envelope[f] = rms[f] - mean;
  fft(envelope);
  // Power per third of an octave from 0.5 to 16 Hz (as modulation spectra are shown); the
  // band with the most is where the level moves most, syllables near 4 Hz.
  const double binHz = 100.0 / static_cast<double>(envelope.size());
  double bestPower = 0;
  for (double centre = 0.5; centre <= 16.01; centre *= std::pow(2.0, 1.0 / 3)) {
    double sum = 0;
    const auto first = static_cast<std::size_t>(centre / std::pow(2.0, 1.0 / 6) / binHz);
    const auto last = static_cast<std::size_t>(centre * std::pow(2.0, 1.0 / 6) / binHz);
    for (std::size_t k = std::max<std::size_t>(first, 1); k < last; ++k) sum += std::norm(envelope[k]);
    if (sum > bestPower) bestPower = sum, out.modulationPeakHz = centre;
  }
  return out;
}

// ---- encoding ---------------------------------------------------------------------------------

// Mean user CPU seconds of `repeats` encodes of the raw file, or -1 when ffmpeg failed.
double encodeCost(const fs::path& raw, const fs::path& out, bool fast, int repeats) {
  double sum = 0;
  for (int r = 0; r < repeats; ++r) {
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                                  "-f", "f32le", "-ar", "48000", "-ac", "1", "-i", raw.string(), "-c:a", "aac"};
    if (fast) args.insert(args.end(), {"-aac_coder", "fast"});
    args.insert(args.end(), {"-b:a", "96k", "-ar", "48000", "-ac", "1", out.string()});
    const auto run = runChild(args);
    if (!run || run->exitStatus != 0) return -1;
    sum += run->userSeconds;
  }
  return sum / repeats;
}

// A file as mono floats at `rate`, decoded by ffmpeg; empty when it cannot be read. `input` are
// ffmpeg's options for reading it (raw files need their format).
std::vector<float> decoded(const fs::path& file, const fs::path& raw, const std::vector<std::string>& input = {},
                           int rate = kRate) {
  std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-i", file.string(), "-f", "f32le", "-ac", "1", "-ar", std::to_string(rate), raw.string()});
  const auto run = runChild(args);
  if (!run || run->exitStatus != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<float> samples(fs::file_size(raw) / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
  return samples;
}

}  // namespace

int main(int argc, char** argv) {
  const double length = lengthOption(argc, argv, 86);
  int repeats = 3;
  bool keep = false;
  std::vector<std::pair<fs::path, std::string>> given;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    keep = keep || option == "--keep";
    if (option == "--repeats" && i + 1 < argc) repeats = std::max(1, std::atoi(argv[i + 1]));
    if (option == "--speech" && i + 1 < argc) {
      const std::string value = argv[i + 1];
      const auto equals = value.find('=');
      const fs::path file = value.substr(0, equals);
      given.emplace_back(file, equals == std::string::npos ? file.filename().string() : value.substr(equals + 1));
    }
  }
  const fs::path dir = benchFolder("pindrel-speech-material");
  const auto n = static_cast<std::size_t>(std::llround(length * kRate));

  std::vector<Sound> materials;
  materials.push_back({"voice, a man's (generated)", voiceLike(n, kMaleVoice, 2, -26)});
  materials.push_back({"voice, a woman's (generated)", voiceLike(n, kFemaleVoice, 1, -23)});
  {
    // The man's voice through 22.05 kHz and back, as espeak-ng's output reaches us: nothing above
    // 11 kHz, to tell what the top octave costs the encoders from the rest.
    writeFloats(dir / "wide.f32", materials.front().samples);
    const auto narrow = decoded(dir / "wide.f32", dir / "narrow.f32", {"-f", "f32le", "-ar", "48000", "-ac", "1"}, 22'050);
    const auto back = decoded(dir / "narrow.f32", dir / "back.f32", {"-f", "f32le", "-ar", "22050", "-ac", "1"});
    if (!narrow.empty() && !back.empty()) materials.push_back({"voice, a man's, cut at 11 kHz", back});
  }
  for (const auto& [file, label] : given) {
    auto samples = decoded(file, dir / "given.f32");
    if (samples.empty()) {
      std::printf("could not read %s\n", file.c_str());
      continue;
    }
    materials.push_back({label, std::move(samples)});
  }
  materials.push_back({"speech-like noise (the older material)", speechLike(n, 1, 0.3f)});
  {
    std::vector<float> tone(n);
    for (std::size_t i = 0; i < n; ++i) tone[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 1000 * static_cast<double>(i) / kRate));
    materials.push_back({"1 kHz tone", std::move(tone)});
  }

  double loadAverage[3] = {};
  ::getloadavg(loadAverage, 3);
  std::printf("cores (nproc): %d; load average %.1f %.1f %.1f; encodes: mean of %d, user CPU\n\n", coreCount(),
              loadAverage[0], loadAverage[1], loadAverage[2], repeats);
  std::printf("| material | length s | voiced / unvoiced / silent 10 ms frames | pitch Hz median (10-90 %%) | "
              "active level, peak dBFS | syllable peaks per s spoken | level modulation peak Hz | fast coder s (ms per s) | default coder s (ms per s) | default / fast |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  std::vector<std::array<double, 8>> spectra;
  for (std::size_t m = 0; m < materials.size(); ++m) {
    const auto& material = materials[m];
    const double seconds = static_cast<double>(material.samples.size()) / kRate;
    const Frames frames = frameShares(material.samples);
    spectra.push_back(octaveLevels(material.samples));
    const fs::path raw = dir / ("material-" + std::to_string(m) + ".f32");
    writeFloats(raw, material.samples);
    const double fast = encodeCost(raw, dir / "fast.m4a", true, repeats);
    const double twoloop = encodeCost(raw, dir / "default.m4a", false, repeats);
    std::printf("| %s | %.1f | %.0f / %.0f / %.0f %% | %.0f (%.0f-%.0f) | %.1f, %.1f | %.1f | %.1f | %.2f (%.1f) | %.2f (%.1f) | %.2f |\n",
                material.label.c_str(), seconds, 100 * frames.voiced, 100 * frames.unvoiced, 100 * frames.silent,
                frames.pitchMedian, frames.pitchLow, frames.pitchHigh, frames.activeDbfs, frames.peakDbfs,
                frames.syllablesPerSecond, frames.modulationPeakHz, fast, 1000 * fast / seconds, twoloop, 1000 * twoloop / seconds,
                twoloop / fast);
    std::fflush(stdout);
    if (keep) {
      runChild({"ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "f32le", "-ar", "48000", "-ac", "1", "-i",
                raw.string(), (dir / ("material-" + std::to_string(m) + ".wav")).string()});
    }
    fs::remove(raw);
  }
  std::printf("\nLong-term spectrum, dB per octave band against the whole:\n\n| material |");
  for (double f : kOctaves) std::printf(" %g Hz |", f);
  std::printf("\n|---|");
  for (std::size_t b = 0; b < kOctaves.size(); ++b) std::printf("---|");
  std::printf("\n");
  for (std::size_t m = 0; m < materials.size(); ++m) {
    std::printf("| %s |", materials[m].label.c_str());
    for (double level : spectra[m]) std::printf(" %.1f |", level);
    std::printf("\n");
  }
  ::getloadavg(loadAverage, 3);
  std::printf("\nload average at the end %.1f %.1f %.1f\n", loadAverage[0], loadAverage[1], loadAverage[2]);
  if (keep) {
    std::printf("kept %s (the materials as WAV)\n", dir.c_str());
  } else {
    fs::remove_all(dir);
  }
  return 0;
}
