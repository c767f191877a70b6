/*
 * Plays a segment writer in memory. The factory's writers and the SimulatedMedia object hold the
 * same State through a shared_ptr: the test sets flags and errors on one side, and the writer
 * reads them and records what it is given on the other. Status moves from unknown to writing in
 * start(), then to completed in finish(), or to failed. State is read and changed under its mutex,
 * but the segment receiver is copied out and called after the lock is released.
 */
#include "platform/media/media_sim.h"

namespace pindrel::platform::media {

// Shared ownership lets a writer or a factory outlast the SimulatedMedia that made it. The mutex
// guards all the other fields.
struct SimulatedMedia::State {
  mutable std::mutex mutex;
  // Empty until the factory makes a writer.
  std::optional<WriterSettings> settings;
  bool failsToStart = false;
  // Read only when failsToStart is set; if empty, start() fails with no error to report.
  std::optional<WriterError> startFailure;
  std::optional<WriterError> error;
  WriterStatus status = WriterStatus::unknown;
  bool audioReady = true;
  bool videoReady = true;
  bool finishCalled = false;
  std::vector<AudioBlock> audio;
  std::vector<VideoFrame> video;
  SegmentWriter::OnSegment onSegment;
  // Null when the settings of the last writer had no video.
  std::unique_ptr<PixelBufferPool> pool;
};

namespace {

class SimulatedWriter final : public SegmentWriter {
 public:
  explicit SimulatedWriter(std::shared_ptr<SimulatedMedia::State> state) : state_(std::move(state)) {}

  void setOnSegment(OnSegment onSegment) override {
    std::lock_guard lock(state_->mutex);
    state_->onSegment = std::move(onSegment);
  }

  // On success the status is already writing when the init piece goes out, so the receiver may
  // append at once. A scripted failure hands out no piece.
  bool start() override {
    OnSegment receiver;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->failsToStart) {
        state_->error = state_->startFailure;
        state_->status = WriterStatus::failed;
        return false;
      }
      state_->status = WriterStatus::writing;
      // Copied here and called after the block: std::mutex is not recursive, so a receiver that
      // called back into the writer under the lock would deadlock.
      receiver = state_->onSegment;
    }
    if (receiver) receiver(SimulatedMedia::initBytes());
    return true;
  }

  WriterStatus status() const override {
    std::lock_guard lock(state_->mutex);
    return state_->status;
  }
  std::optional<WriterError> error() const override {
    std::lock_guard lock(state_->mutex);
    return state_->error;
  }

  bool readyForAudio() const override {
    std::lock_guard lock(state_->mutex);
    return state_->audioReady;
  }
  // A refused append records nothing. The status counts as well as the flag, so this can return
  // false before start() while readyForAudio() says true. The samples are copied because a span
  // only borrows them.
  bool appendAudio(std::span<const float> samples, std::int64_t firstSample) override {
    std::lock_guard lock(state_->mutex);
    if (state_->status != WriterStatus::writing || !state_->audioReady) return false;
    state_->audio.push_back({firstSample, {samples.begin(), samples.end()}});
    return true;
  }

  // Also false for a writer made without video settings, whatever the flag says.
  bool readyForVideo() const override {
    std::lock_guard lock(state_->mutex);
    return state_->videoReady && state_->settings && state_->settings->video;
  }
  bool appendVideo(Picture picture, std::int64_t time) override {
    std::lock_guard lock(state_->mutex);
    if (state_->status != WriterStatus::writing || !state_->videoReady) return false;
    state_->video.push_back({time, std::move(picture)});
    return true;
  }

  void finish() override {
    OnSegment receiver;
    {
      std::lock_guard lock(state_->mutex);
      // Set before the status check, so a call on a failed or unstarted writer is still noted.
      // Only a writing one completes and hands out the last piece, so a second call sends nothing
      // more.
      state_->finishCalled = true;
      if (state_->status != WriterStatus::writing) return;
      state_->status = WriterStatus::completed;
      receiver = state_->onSegment;
    }
    if (receiver) receiver(SimulatedMedia::lastBytes());
  }

  // The pool stays owned by State: the pointer goes stale when the factory makes its next writer.
  PixelBufferPool* pixelBufferPool() override {
    std::lock_guard lock(state_->mutex);
    return state_->pool.get();
  }

 private:
  std::shared_ptr<SimulatedMedia::State> state_;
};

}  // namespace

SimulatedMedia::SimulatedMedia() : state_(std::make_shared<State>()) {}
SimulatedMedia::~SimulatedMedia() = default;

SegmentWriterFactory SimulatedMedia::factory() {
  // Captures the state and not `this`, so the factory does not depend on the lifetime of this
  // object.
  return [state = state_](const WriterSettings& settings) -> std::unique_ptr<SegmentWriter> {
    {
      std::lock_guard lock(state->mutex);
      state->settings = settings;
      state->pool = settings.video ? std::make_unique<PixelBufferPool>(PixelBufferPool::Config{})
                                   : nullptr;
    }
    return std::make_unique<SimulatedWriter>(state);
  };
}

void SimulatedMedia::failStart(std::optional<WriterError> error) {
  std::lock_guard lock(state_->mutex);
  state_->failsToStart = true;
  state_->startFailure = std::move(error);
}

// Takes effect at once: later appends are refused and finish() hands out no last piece. The
// receiver is not told.
void SimulatedMedia::fail(WriterError error) {
  std::lock_guard lock(state_->mutex);
  state_->error = std::move(error);
  state_->status = WriterStatus::failed;
}

void SimulatedMedia::setAudioReady(bool ready) {
  std::lock_guard lock(state_->mutex);
  state_->audioReady = ready;
}

void SimulatedMedia::setVideoReady(bool ready) {
  std::lock_guard lock(state_->mutex);
  state_->videoReady = ready;
}

// Does not look at the status, so a piece can be sent before start() or after finish(). With no
// receiver set the bytes are dropped.
void SimulatedMedia::emitSegment(std::vector<std::uint8_t> bytes) {
  SegmentWriter::OnSegment receiver;
  {
    std::lock_guard lock(state_->mutex);
    receiver = state_->onSegment;
  }
  if (receiver) receiver(std::move(bytes));
}

// Returns a copy made under the lock, so later appends do not change what the test is looking at.
std::vector<SimulatedMedia::AudioBlock> SimulatedMedia::audio() const {
  std::lock_guard lock(state_->mutex);
  return state_->audio;
}

std::vector<SimulatedMedia::VideoFrame> SimulatedMedia::video() const {
  std::lock_guard lock(state_->mutex);
  return state_->video;
}

std::optional<WriterSettings> SimulatedMedia::settings() const {
  std::lock_guard lock(state_->mutex);
  return state_->settings;
}

bool SimulatedMedia::finishCalled() const {
  std::lock_guard lock(state_->mutex);
  return state_->finishCalled;
}

WriterStatus SimulatedMedia::status() const {
  std::lock_guard lock(state_->mutex);
  return state_->status;
}

}  // namespace pindrel::platform::media
