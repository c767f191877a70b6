#include "recording/track_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/log.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

using platform::AudioFormat;
using platform::Duration;
using platform::PcmBuffer;
using platform::SampleType;
using platform::SteadyTime;

namespace track {

long long gapToFill(Duration sinceStart, long long framesSoFar, long long blockFrames) {
  auto expected = static_cast<long long>(
      std::floor(std::chrono::duration<double>(sinceStart).count() * kOutputRate));
  long long gap = expected - framesSoFar - blockFrames;
  return gap > kGapThresholdFrames ? gap : 0;
}

bool channelsIdentical(const PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  if (format.interleaved || format.sampleType != SampleType::float32 || format.channels < 2) {
    return false;
  }
  auto first = buffer.floatPlane(0);
  auto second = buffer.floatPlane(1);
  auto last = buffer.floatPlane(format.channels - 1);
  for (size_t i = 0; i < first.size(); i += 7) {
    // Written as two equalities so that a NaN counts as a difference.
    if (!(first[i] == second[i]) || !(first[i] == last[i])) return false;
  }
  return true;
}

namespace {

// The mean of the channels of a float buffer with two or more channels, into `out` (frameLength
// samples).
void mixDown(const PcmBuffer& buffer, std::span<float> out) {
  const AudioFormat& format = buffer.format();
  const int frames = buffer.frameLength();
  const float scale = 1.0f / static_cast<float>(format.channels);
  const int channels = format.channels;
  if (format.interleaved) {
    auto in = buffer.floatPlane(0);
    for (int i = 0; i < frames; ++i) {
      float sum = 0;
      for (int ch = 0; ch < channels; ++ch) sum += in[static_cast<size_t>(i) * channels + ch];
      out[i] = sum * scale;
    }
  } else {
    std::copy(buffer.floatPlane(0).begin(), buffer.floatPlane(0).end(), out.begin());
    for (int ch = 1; ch < channels; ++ch) {
      auto in = buffer.floatPlane(ch);
      for (int i = 0; i < frames; ++i) out[i] += in[i];
    }
    for (float& sample : out) sample *= scale;
  }
}

}  // namespace

std::optional<PcmBuffer> monoMix(const PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  if (format.channels < 2 || format.sampleType != SampleType::float32) return std::nullopt;
  PcmBuffer mono({SampleType::float32, format.sampleRate, 1, false}, buffer.frameLength());
  mono.captureTime = buffer.captureTime;
  mixDown(buffer, mono.floatPlane(0));
  return mono;
}

std::optional<std::vector<float>> monoMixAtOutputRate(const PcmBuffer& buffer) {
  const AudioFormat& format = buffer.format();
  if (format.channels < 2 || format.sampleType != SampleType::float32 ||
      format.sampleRate != kOutputRate) {
    return std::nullopt;
  }
  std::vector<float> samples(static_cast<size_t>(buffer.frameLength()));
  mixDown(buffer, samples);
  return samples;
}

void Boost::apply(std::span<float> samples) {
  if (samples.empty()) return;
  const auto n = static_cast<float>(samples.size());
  float peak = 0;
  for (float sample : samples) peak = std::max(peak, std::fabs(sample));
  const float decay = std::exp(-(n / static_cast<float>(kOutputRate)) / 3.0f);
  envelope = envelope < peak ? peak : envelope * decay;
  float target = envelope <= 0.001f ? 16.0f : std::clamp(0.3f / envelope, 1.0f, 16.0f);
  const float old = gain;
  const float rate = target < old ? 0.5f : 0.05f;
  gain = old + (target - old) * rate;
  for (size_t i = 0; i < samples.size(); ++i) {
    float ramp = old + (gain - old) * static_cast<float>(i) / n;
    samples[i] = std::clamp(samples[i] * ramp, -0.98f, 0.98f);
  }
}

float meanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0;
  float sum = 0;
  for (float sample : samples) sum += sample * sample;
  return sum / static_cast<float>(samples.size());
}

std::string oneDecimal(double value) {
  char text[64];
  auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, 1);
  return std::string(text, result.ptr);
}

}  // namespace track

namespace {

std::string formatLine(const std::string& name, const AudioFormat& format, bool identical) {
  std::string line = "[" + name + "] sound format: " + std::to_string(format.channels) + " ch, " +
                     std::to_string(std::llround(format.sampleRate)) + " Hz";
  if (format.channels >= 2) {
    line += identical ? " (identical, voice-processed) → mono" : " → mixed to mono";
  }
  return line;
}

Duration framesToDuration(long long frames, double rate) {
  return std::chrono::duration_cast<Duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

}  // namespace

TrackWriter::TrackWriter(platform::Runtime& runtime, Log& log, std::string name,
                         std::optional<std::filesystem::path> file)
    : TrackWriter(runtime, log, std::move(name),
                  file ? platform::createAacTrackFile(*file) : nullptr) {}

TrackWriter::TrackWriter(platform::Runtime& runtime, Log& log, std::string name,
                         std::unique_ptr<platform::TrackFile> file)
    : name_(std::move(name)),
      clock_(runtime.clock()),
      log_(log),
      file_(std::move(file)),
      queue_(runtime.makeQueue("pindrel.writer." + name_)) {
  SteadyTime now = clock_.steadyNow();
  meter_.lastSoundAt = now;
  meter_.lastNonZeroAt = now;
}

TrackWriter::~TrackWriter() { close(); }

void TrackWriter::setOnFrames(FramesCallback onFrames) {
  queue_->async([this, onFrames = std::move(onFrames)]() mutable {
    onFrames_ = std::move(onFrames);
  });
}

void TrackWriter::start() {
  SteadyTime now = clock_.steadyNow();
  queue_->async([this, now] { startedAt_ = now; });
}

void TrackWriter::pause() {
  SteadyTime now = clock_.steadyNow();
  queue_->async([this, now] {
    if (!pausedAt_) pausedAt_ = now;
  });
}

void TrackWriter::resume() {
  SteadyTime now = clock_.steadyNow();
  queue_->async([this, now] {
    if (!pausedAt_) return;
    pausedTotal_ += now - *pausedAt_;
    pausedAt_.reset();
  });
}

void TrackWriter::setMuted(bool muted) {
  queue_->async([this, muted] { muted_ = muted; });
}

void TrackWriter::append(PcmBuffer buffer) {
  if (!buffer.captureTime && buffer.format().sampleRate > 0) {
    buffer.captureTime = clock_.steadyNow() - framesToDuration(buffer.frameLength(),
                                                               buffer.format().sampleRate);
  }
  // std::function needs a copyable callable; the buffer moves into shared ownership instead.
  auto held = std::make_shared<PcmBuffer>(std::move(buffer));
  queue_->async([this, held] { process(*held); });
}

void TrackWriter::close() {
  queue_->sync([this] {
    if (!file_) return;
    try {
      file_->finish();
    } catch (const platform::AudioFileError& error) {
      log("[" + name_ + "] close error: " + error.what());
    }
    file_.reset();
  });
}

void TrackWriter::flush() {
  queue_->sync([] {});
}

platform::Duration TrackWriter::seconds() const {
  using OutputFrames = std::chrono::duration<long long, std::ratio<1, track::kOutputRate>>;
  return std::chrono::duration_cast<platform::Duration>(
      OutputFrames(framesPassedOn_.load(std::memory_order_relaxed)));
}

TrackWriter::Meter TrackWriter::meter() const {
  platform::MutexLock lock(lock_);
  return meter_;
}

void TrackWriter::setLastNonZeroAt(SteadyTime at) {
  platform::MutexLock lock(lock_);
  meter_.lastNonZeroAt = at;
}

void TrackWriter::log(const std::string& message) const { log_.write(message); }

void TrackWriter::reportFormat(const PcmBuffer& buffer, bool identical) {
  if (reportedFormat_ && *reportedFormat_ == buffer.format()) return;
  reportedFormat_ = buffer.format();
  log(formatLine(name_, buffer.format(), identical));
}

void TrackWriter::process(PcmBuffer& buffer) {
  if (buffer.frameLength() == 0) return;
  const AudioFormat& format = buffer.format();
  const bool identical = track::channelsIdentical(buffer);
  reportFormat(buffer, identical);

  // A float capture at the track's rate (both of a call's) is mixed straight into the block: the
  // converter would only copy the mono mix once more.
  std::vector<float> samples;
  if (auto mixed = track::monoMixAtOutputRate(buffer)) {
    samples = std::move(*mixed);
    converter_.reset();  // as a new format would: a later converted format starts afresh
  } else if (!convert(buffer, samples)) {
    return;
  }

  // A misbehaving client can send NaN or infinity; one such sample would poison the meter, the
  // echo canceller's state and with it the mix for the rest of the call.
  for (float& sample : samples) {
    if (!std::isfinite(sample)) sample = 0.0f;
  }

  if (format.channels >= 3 && !identical) {
    boost_.apply(samples);
    if (!reportedBoost_) {
      reportedBoost_ = true;
      log("[" + name_ + "] raw microphone array — boosting quiet voice (up to ×16)");
    }
  }
  measure(samples);

  if (!file_ || !startedAt_ || pausedAt_) return;
  if (muted_) std::fill(samples.begin(), samples.end(), 0.0f);
  SteadyTime blockEnd = *buffer.captureTime + framesToDuration(buffer.frameLength(),
                                                               format.sampleRate);
  writeAndPassOn(samples, blockEnd);
}

bool TrackWriter::convert(const PcmBuffer& buffer, std::vector<float>& samples) {
  std::optional<PcmBuffer> mono = track::monoMix(buffer);
  const PcmBuffer& input = mono ? *mono : buffer;
  if (!converter_ || !(converter_->input() == input.format())) {
    converter_.reset();
    try {
      converter_ = std::make_unique<platform::MonoConverter>(input.format());
    } catch (const platform::AudioFileError&) {
      return false;  // unusable input: tried again with the next buffer
    }
  }
  std::optional<std::string> failure;
  try {
    samples = converter_->convert(input);
  } catch (const platform::AudioFileError& error) {
    failure = error.what();
  }
  if (failure || samples.empty()) {
    if (!reportedConvertError_) {
      reportedConvertError_ = true;
      log("[" + name_ + "] cannot convert " + input.format().description() + ": " +
          failure.value_or("empty"));
    }
    return false;
  }
  return true;
}

void TrackWriter::measure(std::span<const float> samples) {
  float m = track::meanSquare(samples);
  float level = std::sqrt(m);
  SteadyTime now = clock_.steadyNow();
  platform::MutexLock lock(lock_);
  meter_.level = level;
  meter_.gotBuffers = true;
  if (level > 0.002f) meter_.lastSoundAt = now;
  if (m > 0) meter_.lastNonZeroAt = now;
}

void TrackWriter::writeAndPassOn(std::vector<float>& samples, SteadyTime blockEnd) {
  const auto n = static_cast<long long>(samples.size());
  Duration sinceStart = blockEnd - *startedAt_ - pausedTotal_;
  // The file and the stream keep their own counts: a failed file write leaves the file behind,
  // while the stream got the block.
  long long fileGap = track::gapToFill(sinceStart, framesWritten_, n);
  long long streamGap = track::gapToFill(sinceStart, framesPassedOn_.load(), n);
  for (long long left = fileGap; left > 0;) {
    int chunk = static_cast<int>(std::min<long long>(left, track::kSilenceChunkFrames));
    std::vector<float> zeros(static_cast<size_t>(chunk), 0.0f);
    try {
      file_->write(zeros);
    } catch (const platform::AudioFileError&) {
      // Counted anyway: the file's time line moves on with the capture's.
    }
    framesWritten_ += chunk;
    left -= chunk;
  }
  for (long long left = streamGap; left > 0;) {
    int chunk = static_cast<int>(std::min<long long>(left, track::kSilenceChunkFrames));
    framesPassedOn_ += chunk;
    left -= chunk;
    if (onFrames_) onFrames_(std::vector<float>(static_cast<size_t>(chunk), 0.0f));
  }
  if (long long gap = std::max(fileGap, streamGap); gap > 0) {
    log("[" + name_ + "] filled a gap of " +
        track::oneDecimal(static_cast<double>(gap) / track::kOutputRate) + " s with silence");
  }

  try {
    file_->write(samples);
    framesWritten_ += n;
  } catch (const platform::AudioFileError& error) {
    log("[" + name_ + "] write error: " + error.what());
  }
  framesPassedOn_ += n;
  if (onFrames_) onFrames_(std::move(samples));
}

}  // namespace pindrel::recording
