#pragma once
// The live-file writer: turns the mixed sound and, optionally, the meeting window's frames into a
// fragmented MP4 cut into numbered pieces while it is made. It writes no file: every piece leaves
// through `onSegment`; piece 1 is the initialization segment, the fragments of about 6 s follow as
// 2, 3, ... and the pieces concatenated in number order form a playable file.
//
// With video, a filler repeats the last frame (or a black frame before the first) every 0.5 s
// whenever no frame has come for more than 0.9 s, so the video track never stalls.
//
// Threading: the appends, setPaused and dropHeldPicture from any thread (they only queue, or set
// a flag); every append, the filler and the first step of finish() run on the writer's own
// queue, in the order queued. Pieces arrive one at a time, in order: with video on the media
// writer's thread; without, on the thread that feeds the media writer (the first during the
// constructor, the others on the queue, the last ones in finish()). finish() from any thread but
// that queue. Appends never wait: what the encoder cannot take at once is dropped and counted.
// Sound that only fills the encoder's buffer between its bursts is queued without waking the
// queue: it runs, in its order, with the append that makes the encoder work.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/log.h"
#include "platform/runtime/dispatch.h"
#include "platform/media/media.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

namespace live {

// Whether an append of sound ending at stream index `end` wakes the writer's queue: when the
// encoder may work on it (`encodesAt` as the queue last published it, absent: any sound may be
// encoded), and behind an append that wakes, whose effect on the encoder is not known yet.
bool appendWakes(std::optional<std::int64_t> encodesAt, int wakingQueued, std::int64_t end);

}  // namespace live

// A live-file writer that cannot start.
class LiveFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class LiveMuxer {
 public:
  using SegmentHandler = std::function<void(int number, std::vector<std::uint8_t> bytes)>;
  // The recording clock; the filler stamps its frames with it.
  using ClockReading = std::function<platform::Duration()>;
  // A picture's time on the recording clock, in fractional seconds.
  using Seconds = std::chrono::duration<double>;

  // Both are set before any piece or filler tick can come, so they are given here.
  struct Hooks {
    SegmentHandler onSegment;
    ClockReading clock;
  };

  static constexpr platform::Duration kFillerInterval = std::chrono::milliseconds(500);
  // The filler repeats a frame only once the last one handed in is older than this.
  static constexpr platform::Duration kFillerAfter = std::chrono::milliseconds(900);

  // Starts writing at media time 0 (and, with video, the filler). Throws LiveFileError when the
  // media writer cannot start.
  LiveMuxer(platform::Runtime& runtime, Log& log, bool video, Hooks hooks,
            platform::media::SegmentWriterFactory makeWriter = platform::media::makeSegmentWriter);
  ~LiveMuxer();
  // Any thread but the writer's queue.
  // (The destructor waits for the queue; a writer not finished is abandoned, its pieces so far
  // stay valid.)
  LiveMuxer(const LiveMuxer&) = delete;
  LiveMuxer& operator=(const LiveMuxer&) = delete;

  bool hasVideo() const { return hasVideo_; }

  // Any thread. Mono 48 kHz samples; `index` is the stream index of the first (its time is
  // index / 48 000 s).
  void appendAudio(std::vector<float> samples, std::int64_t index);
  // Any thread. A 1280 × 720 BGRA picture at `at` on the recording clock.
  void appendFrame(platform::media::Picture picture, Seconds at);
  // Any thread. While paused the filler writes nothing.
  void setPaused(bool paused) { paused_.store(paused); }
  // Any thread: from the filler's next firing on, the black frame stands in for the held picture.
  void dropHeldPicture();
  // Any thread but the writer's queue. Closes both inputs and waits until the writer has handed
  // out its last pieces. Later appends are ignored. Logs what was dropped and a failure.
  void finish();

 private:
  void gotSegment(std::vector<std::uint8_t> bytes);
  // On the queue, after an append ran: what the next appends decide on.
  void publishEncoderState(bool woke);
  void writeAudio(const std::vector<float>& samples, std::int64_t index);
  void writeFrame(const platform::media::Picture& picture, Seconds at);
  void fill();
  bool writable();
  platform::media::Picture blackFrame();

  const bool hasVideo_;
  const Hooks hooks_;
  const platform::Clock& clock_;
  Log& log_;
  std::atomic<bool> paused_{false};
  std::atomic<int> segmentNumber_{0};  // where pieces arrive, one at a time; atomic for the start
  std::atomic<bool> finishCalled_{false};

  platform::Mutex audioLock_;
  std::optional<std::int64_t> encodesAt_ GUARDED_BY(audioLock_);
  int wakingAppends_ GUARDED_BY(audioLock_) = 0;  // queued, not yet run

  // On the queue.
  bool finished_ = false;
  bool reportedFailure_ = false;
  std::int64_t dropped_ = 0;
  std::optional<std::int64_t> lastVideoTime_;  // ticks of 1/600 s
  platform::media::Picture lastPixels_;
  std::optional<platform::SteadyTime> lastFrameAt_;  // none: the distant past

  std::unique_ptr<platform::media::SegmentWriter> writer_;
  std::unique_ptr<platform::Timer> filler_;
  // Last: destroyed first, so that work still queued finds every other field alive.
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace pindrel::recording
