#pragma once
// One stream of captured sound turned into one mono track.
//
// A writer accepts buffers in whatever format its capture delivers, on any thread, and on its
// own serial queue mixes them to mono, converts them to 32-bit float at 48 kHz, measures their
// level and, while it has a file, is started and not paused, writes them to its AAC file and
// hands the same samples to `onFrames`. Gaps in the capture longer than 0.3 s are filled with
// silence, in the file and in what `onFrames` receives, so both stay on the capture's time line.
//
// Timing: a gap is measured from the capture's own timing (each buffer's captureTime, the
// device clock's instant of its first frame), never from when the buffer reaches the queue, so
// a queue that falls behind inserts nothing. start(), pause() and resume() take their instants
// when they are called, for the same reason. A buffer without captureTime is stamped when
// append() is called, as ending then.
//
// `onFrames` receives every block the writer passes on, gap silence included, also when the
// file write of that block failed: a local file problem must not take the sound out of the mix.
//
// Threading: every method may be called from any thread except the writer's own queue;
// append() only enqueues and is safe on real-time capture threads. start, pause, resume,
// setMuted, setOnFrames, append and close take effect in the order in which they are called.
// `onFrames` runs on the writer's queue. The meter is guarded by its own lock, held only for
// single stores and loads.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/audio/audio_file.h"
#include "platform/runtime/dispatch.h"
#include "platform/audio/pcm_buffer.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

// The rules a writer applies to each block, as pure functions.
namespace track {

inline constexpr int kOutputRate = 48000;
// Gaps up to this many frames (0.3 s) are capture jitter, not lost sound.
inline constexpr long long kGapThresholdFrames = 14400;
// Silence for a long gap is written in chunks of at most this many frames, to bound memory.
inline constexpr int kSilenceChunkFrames = 48000;

// The frames of silence to put before a block of `blockFrames` that ends `sinceStart` after the
// track's start (paused time already taken out), when `framesSoFar` frames are on the track:
// 0 unless the capture's time line is ahead of the track by more than the threshold.
long long gapToFill(platform::Duration sinceStart, long long framesSoFar, long long blockFrames);

// A voice-processed input carries the same signal on every channel; a raw microphone array does
// not. Checked on every 7th frame; interleaved or non-float input is never identical.
bool channelsIdentical(const platform::PcmBuffer& buffer);

// The mean of all channels of a float buffer with two or more channels, at its own rate;
// absent for mono or non-float input (the converter downmixes those).
std::optional<platform::PcmBuffer> monoMix(const platform::PcmBuffer& buffer);
// The same mean as the track's block when the buffer is already at kOutputRate; absent otherwise.
std::optional<std::vector<float>> monoMixAtOutputRate(const platform::PcmBuffer& buffer);

// The boost for quiet voices on raw microphone arrays: a peak envelope with a 3 s release
// drives a gain of 1 to 16 that falls fast and rises slowly, ramped across each block.
struct Boost {
  float envelope = 0;
  float gain = 1;
  // Applies the boost to one converted block at 48 kHz, clipping to ±0.98.
  void apply(std::span<float> samples);
};

// Mean square of the samples, summed in order in single precision; 0 for none.
float meanSquare(std::span<const float> samples);

// "%.1f" without the locale: "2.5".
std::string oneDecimal(double value);

}  // namespace track

class TrackWriter {
 public:
  using FramesCallback = std::function<void(std::vector<float>)>;

  struct Meter {
    float level = 0;                    // root mean square of the last measured block
    platform::SteadyTime lastSoundAt;   // when a block last had a level above 0.002
    bool gotBuffers = false;            // a block has been measured
    platform::SteadyTime lastNonZeroAt; // when a block last held a non-zero sample
  };

  // `file` absent gives a meter-only writer. Throws platform::AudioFileError when the file
  // cannot be created.
  TrackWriter(platform::Runtime& runtime, Log& log, std::string name,
              std::optional<std::filesystem::path> file);
  // With a file of the caller's (tests replace the AAC file this way); null: meter only.
  TrackWriter(platform::Runtime& runtime, Log& log, std::string name,
              std::unique_ptr<platform::TrackFile> file);
  // Runs what is queued, then finishes the file if close() was not called.
  ~TrackWriter();
  TrackWriter(const TrackWriter&) = delete;
  TrackWriter& operator=(const TrackWriter&) = delete;

  const std::string& name() const { return name_; }

  // Any thread; set once, before the first buffer.
  void setOnFrames(FramesCallback onFrames);
  // Any thread. Writing starts only after start().
  void start();
  void pause();
  void resume();
  void setMuted(bool muted);
  // Any thread, also real-time ones: queues the buffer and returns.
  void append(platform::PcmBuffer buffer);
  // Any thread but the queue: waits for what is queued, then finishes and closes the file.
  // Later buffers are still measured but go nowhere.
  void close();
  // Any thread but the queue: waits until everything queued before it has been processed.
  void flush();
  // Any thread, also the queue's and real-time ones: the track's length so far, silence
  // included, as passed on until now. A lock-free read: the model's tick asks it ten times a
  // second and must not wait behind the queue's work.
  platform::Duration seconds() const;

  // Any thread.
  Meter meter() const;
  // Any thread: a resumed recording counts the microphone's silence from now.
  void setLastNonZeroAt(platform::SteadyTime at);

 private:
  void process(platform::PcmBuffer& buffer);
  void reportFormat(const platform::PcmBuffer& buffer, bool identical);
  // Through the converter into `samples`; false (logged once) when it gave nothing.
  bool convert(const platform::PcmBuffer& buffer, std::vector<float>& samples);
  void measure(std::span<const float> samples);
  void writeAndPassOn(std::vector<float>& samples, platform::SteadyTime blockEnd);
  void log(const std::string& message) const;

  const std::string name_;
  const platform::Clock& clock_;
  Log& log_;

  // On the queue only.
  std::unique_ptr<platform::TrackFile> file_;
  std::unique_ptr<platform::MonoConverter> converter_;
  std::optional<platform::SteadyTime> startedAt_;
  platform::Duration pausedTotal_{0};
  std::optional<platform::SteadyTime> pausedAt_;
  long long framesWritten_ = 0;    // in the file, silence included
  // Handed on as the track's stream, silence included. Written on the queue only, read anywhere.
  std::atomic<long long> framesPassedOn_{0};
  bool muted_ = false;
  bool reportedConvertError_ = false;
  std::optional<platform::AudioFormat> reportedFormat_;
  track::Boost boost_;
  bool reportedBoost_ = false;
  FramesCallback onFrames_;

  mutable platform::Mutex lock_;
  Meter meter_ GUARDED_BY(lock_);

  // Last: destroyed first, so queued work still finds every field alive.
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace pindrel::recording
