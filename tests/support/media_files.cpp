/*
 * Builds media fixtures by running ffmpeg on synthetic sources, and inspects files by running
 * ffprobe and then a full ffmpeg decode. Both file functions go through runProcess and judge the
 * run by its exit status. The tone meter is separate: it works on samples in memory.
 */
#include "support/media_files.h"

#include <cmath>
#include <cstring>
#include <sstream>

#include "support/run_process.h"

namespace pindrel::testing {

bool makeFragmentedFile(const std::filesystem::path& file, double seconds, bool video) {
  std::string length = std::to_string(seconds);
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                   "sine=frequency=440:sample_rate=48000:duration=" + length};
  if (video) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=30:duration=" + length,
                             "-c:v", "libx264", "-g", "30", "-pix_fmt", "yuv420p"});
  }
  // `-frag_duration` is in microseconds, so 6000000 is 6 s; `-y` overwrites a file left from an
  // earlier run.
  args.insert(args.end(), {"-c:a", "aac", "-ac", "1", "-movflags",
                           "empty_moov+default_base_moof+frag_keyframe", "-frag_duration",
                           "6000000", "-f", "mp4", "-y", file.string()});
  return runProcess("/usr/bin/ffmpeg", args).exitStatus == 0;
}

ProbedMedia probeMedia(const std::filesystem::path& file) {
  ProbedMedia media;
  ProcessResult probe = runProcess(
      "/usr/bin/ffprobe", {"-v", "error", "-show_entries",
                  "format=duration,format_name:format_tags=major_brand:stream=codec_type", "-of",
                  "default=noprint_wrappers=1", file.string()});
  // A failed probe returns the defaults, with `readable` false, and skips the decode.
  if (probe.exitStatus != 0) return media;
  media.readable = true;
  std::istringstream lines(probe.out);
  for (std::string line; std::getline(lines, line);) {
    // Splits at the first '=' only, so a value may contain more of them; lines without one are
    // skipped.
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "duration") media.seconds = std::atof(value.c_str());
    if (key == "format_name") media.formatName = value;
    if (key == "TAG:major_brand") media.majorBrand = value;
    if (key == "codec_type" && value == "audio") ++media.audioStreams;
    if (key == "codec_type" && value == "video") ++media.videoStreams;
  }
  ProcessResult decode = runProcess(
      "/usr/bin/ffmpeg", {"-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"});
  // The log must be empty too, since ffmpeg can report an error and still exit with 0.
  media.decodesCleanly = decode.exitStatus == 0 && decode.err.empty();
  return media;
}

double toneLevel(const std::vector<float>& samples, double frequencyHz, double from, double to) {
  // Short windows, so that a player's clock a little off the nominal rate does not smear it.
  constexpr std::size_t kWindow = 12000;
  auto begin = static_cast<std::size_t>(std::max(0.0, from) * 48000);
  auto end = std::min(samples.size(), static_cast<std::size_t>(std::max(0.0, to) * 48000));
  double coeff = 2 * std::cos(2 * M_PI * frequencyHz / 48000);
  double sum = 0;
  int windows = 0;
  // Only whole windows count: 0 to 1.1 s holds four, and the last 0.1 s is ignored.
  for (std::size_t start = begin; start + kWindow <= end; start += kWindow, ++windows) {
    double s1 = 0, s2 = 0;
    for (std::size_t i = start; i < start + kWindow; ++i) {
      double s0 = samples[i] + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    // Rounding can take a power near zero below it, which would make the root NaN. For amplitude
    // 0.5 the root is 3000, giving a level of about 0.354.
    double power = std::max(0.0, s1 * s1 + s2 * s2 - coeff * s1 * s2);
    // A sine of amplitude A gives power (A n / 2)^2: count A / sqrt(2), its root mean square.
    sum += std::sqrt(power) * 2 / double(kWindow) / std::sqrt(2.0);
  }
  return windows == 0 ? 0 : sum / windows;
}

}  // namespace pindrel::testing
