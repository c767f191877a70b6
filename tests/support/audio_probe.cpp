/*
 * Runs the ffprobe and ffmpeg command-line tools and turns their output into values that tests can
 * compare. probeAudio reads JSON metadata, decodeMono48k takes raw samples, and rms measures a
 * stretch of such samples.
 */
#include "support/audio_probe.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/run_process.h"

namespace pindrel::testing {

std::optional<AudioStreamInfo> probeAudio(const std::filesystem::path& file) {
  ProcessResult result =
      runProcess("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "a:0", "-show_streams",
                                      "-show_format", "-of", "json", file.string()});
  if (result.exitStatus != 0) return std::nullopt;
  // With exceptions turned off, malformed output gives a discarded value, which the next check
  // turns into nullopt.
  auto json = nlohmann::json::parse(result.out, nullptr, false);
  if (json.is_discarded() || !json.contains("streams") || json["streams"].empty()) {
    return std::nullopt;
  }
  const auto& stream = json["streams"][0];
  // ffprobe writes some numbers as JSON strings, such as "48000" for the sample rate, so both
  // forms are accepted. A missing key arrives here as null and becomes 0.
  auto number = [](const nlohmann::json& value) -> double {
    if (value.is_string()) return std::atof(value.get<std::string>().c_str());
    if (value.is_number()) return value.get<double>();
    return 0;
  };
  AudioStreamInfo info;
  info.codec = stream.value("codec_name", "");
  info.formatNames = json["format"].value("format_name", "");
  info.sampleRate = static_cast<int>(number(stream.value("sample_rate", nlohmann::json())));
  info.channels = stream.value("channels", 0);
  info.bitRate = static_cast<long>(number(stream.value("bit_rate", nlohmann::json())));
  info.duration = number(stream.value("duration", nlohmann::json()));
  return info;
}

std::vector<float> decodeMono48k(const std::filesystem::path& file) {
  ProcessResult result =
      runProcess("/usr/bin/ffmpeg", {"-v", "error", "-nostdin", "-i", file.string(), "-f",
                                     "f32le", "-ac", "1", "-ar", "48000", "-"});
  if (result.exitStatus != 0) return {};
  // The division drops an incomplete last sample: 10 bytes give 2 floats.
  std::vector<float> samples(result.out.size() / sizeof(float));
  std::memcpy(samples.data(), result.out.data(), samples.size() * sizeof(float));
  return samples;
}

double rms(const std::vector<float>& samples, size_t from, size_t to) {
  // Clamping lets the default end of SIZE_MAX mean "to the last sample".
  to = std::min(to, samples.size());
  // An empty range counts as silence, which also avoids dividing by zero below.
  if (from >= to) return 0;
  double sum = 0;
  // For samples 0.6 and 0.8 the sum is 1.0, the mean 0.5 and the result about 0.707.
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(samples[i]) * samples[i];
  return std::sqrt(sum / static_cast<double>(to - from));
}

}  // namespace pindrel::testing
