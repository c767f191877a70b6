/*
 * Feeds one media writer from a single serial queue and passes each piece it emits, numbered, to
 * the owner's hook. Sound and pictures arrive on callers' threads and become queue tasks, so the
 * writer, the drop count and the held picture need no lock of their own. Only the data for
 * deciding whether sound wakes the queue is shared, under audioLock_. Each write passes the same
 * gates in turn: not finished, writer still writing, encoder ready. finish() shuts the queue's
 * side first and then drains the writer on the calling thread.
 */
#include "recording/live_muxer.h"

#include <cmath>
#include <string>

#include "common/log.h"

namespace pindrel::recording {

namespace media = platform::media;

namespace live {

// With encodesAt 48000 and no waking append queued, sound ending at 47999 waits lazily, while
// sound ending at 48000 wakes the queue.
bool appendWakes(std::optional<std::int64_t> encodesAt, int wakingQueued, std::int64_t end) {
  return !encodesAt || wakingQueued > 0 || end >= *encodesAt;
}

}  // namespace live

LiveMuxer::LiveMuxer(platform::Runtime& runtime, Log& log, bool video, Hooks hooks,
                     media::SegmentWriterFactory makeWriter)
    : hasVideo_(video),
      hooks_(std::move(hooks)),
      clock_(runtime.clock()),
      log_(log),
      queue_(runtime.makeQueue("pindrel.muxer")) {
  media::WriterSettings settings;
  settings.video = video;
  writer_ = makeWriter(settings);
  // Set before start(), which may already emit the first piece. gotSegment() uses only hooks_ and
  // segmentNumber_, both initialized by then.
  writer_->setOnSegment([this](std::vector<std::uint8_t> bytes) { gotSegment(std::move(bytes)); });
  if (!writer_->start()) {
    auto error = writer_->error();
    throw LiveFileError(error ? error->fullDescription() : "Start live file failed (OSStatus -1)");
  }
  {
    platform::MutexLock lock(audioLock_);
    encodesAt_ = writer_->audioEncodesAt();
  }
  if (video) {
    // Created last, because a tick uses writer_ from the queue.
    filler_ = std::make_unique<platform::Timer>(*queue_, clock_, kFillerInterval, [this] { fill(); });
  }
}

LiveMuxer::~LiveMuxer() {
  // Runs on the queue so that no tick is under way while the timer goes. Work queued behind it
  // sees finished_ and writes nothing.
  queue_->sync([this] {
    finished_ = true;
    filler_.reset();
  });
}

void LiveMuxer::appendAudio(std::vector<float> samples, std::int64_t index) {
  const std::int64_t end = index + static_cast<std::int64_t>(samples.size());
  // Decided and queued under the lock, so that the decisions follow the queue's order.
  platform::MutexLock lock(audioLock_);
  // While a waking append is still queued, encodesAt_ may be out of date, so the count forces a
  // wake instead of trusting it.
  const bool wakes = live::appendWakes(encodesAt_, wakingAppends_, end);
  if (wakes) ++wakingAppends_;
  auto work = [this, wakes, samples = std::move(samples), index] {
    writeAudio(samples, index);
    publishEncoderState(wakes);
  };
  if (wakes) {
    queue_->async(std::move(work));
  } else {
    queue_->asyncLazily(std::move(work));
  }
}

// Called after writeAudio(), so the index reflects the sound just handed over. The count and the
// index change under one lock: appendAudio() can't see the count lowered beside the old index.
void LiveMuxer::publishEncoderState(bool woke) {
  // Once finished the writer belongs to finish(); the appends left are ignored anyway.
  std::optional<std::int64_t> encodesAt = finished_ ? std::nullopt : writer_->audioEncodesAt();
  platform::MutexLock lock(audioLock_);
  if (woke) --wakingAppends_;
  encodesAt_ = encodesAt;
}

void LiveMuxer::appendFrame(media::Picture picture, Seconds at) {
  queue_->async([this, picture = std::move(picture), at] {
    lastPixels_ = picture;
    // Arrival is noted even if writeFrame() then skips the picture, and on the steady clock rather
    // than by `at`, which only stamps the video.
    lastFrameAt_ = clock_.steadyNow();
    writeFrame(picture, at);
  });
}

void LiveMuxer::dropHeldPicture() {
  // lastFrameAt_ stays, so the black frame still waits until the last arrival is more than 0.9 s
  // old.
  queue_->async([this] { lastPixels_.reset(); });
}

void LiveMuxer::finish() {
  if (finishCalled_.exchange(true)) return;
  std::int64_t dropped = 0;
  // Waits for the work queued earlier, so those appends still reach the writer before it is
  // closed.
  queue_->sync([&] {
    finished_ = true;
    filler_.reset();
    dropped = dropped_;
  });
  // Nothing else touches the writer once `finished_` is set.
  if (writer_->status() == media::WriterStatus::writing) writer_->finish();
  if (dropped > 0) {
    log_.write("Live file: " + std::to_string(dropped) + " samples dropped (encoder busy)");
  }
  if (writer_->status() == media::WriterStatus::failed) {
    auto error = writer_->error();
    log_.write("Live file failed: " +
                        (error ? Log::quoted(error->localizedDescription()) : std::string("unknown")));
  }
}

void LiveMuxer::gotSegment(std::vector<std::uint8_t> bytes) {
  int number = segmentNumber_.fetch_add(1) + 1;
  if (hooks_.onSegment) hooks_.onSegment(number, std::move(bytes));
}

void LiveMuxer::writeAudio(const std::vector<float>& samples, std::int64_t index) {
  if (finished_ || samples.empty()) return;
  if (!writable()) return;
  if (!writer_->readyForAudio()) {
    // Counts refused appends, not single sound values: a block of 480 floats adds 1, and so does a
    // refused picture.
    ++dropped_;  // never wait for the encoder
    return;
  }
  writer_->appendAudio(samples, index);
}

void LiveMuxer::writeFrame(const media::Picture& picture, Seconds at) {
  if (finished_ || !hasVideo_ || !picture) return;
  if (!writable()) return;
  // At 600 ticks a second, 1.0000 s gives 600 and 1.0005 s gives 600.3, rounded to 600, so the
  // second picture is skipped.
  auto time = static_cast<std::int64_t>(std::llround(at.count() * media::kVideoTimeScale));
  if (lastVideoTime_ && time <= *lastVideoTime_) return;  // times written only increase
  if (!writer_->readyForVideo()) {
    ++dropped_;
    return;
  }
  // Moves on only after success, so a refused picture doesn't use up its tick.
  if (writer_->appendVideo(picture, time)) lastVideoTime_ = time;
}

void LiveMuxer::fill() {
  if (finished_ || paused_.load() || !hooks_.clock) return;
  auto now = clock_.steadyNow();
  // A repeat doesn't touch lastFrameAt_. With the last frame at 10.0 s, a tick at 10.5 s does
  // nothing, and those at 11.0 s and 11.5 s both write.
  if (lastFrameAt_ && now - *lastFrameAt_ <= kFillerAfter) return;
  media::Picture picture = lastPixels_;
  if (!picture) {
    picture = blackFrame();
    if (!picture) return;
    lastPixels_ = picture;
  }
  writeFrame(picture, Seconds(hooks_.clock()));
}

bool LiveMuxer::writable() {
  auto status = writer_->status();
  if (status == media::WriterStatus::writing) return true;
  // One line for sound and video together. Callers test finished_ first, so a normally finished
  // writer isn't reported here.
  if (!reportedFailure_) {
    reportedFailure_ = true;
    auto error = writer_->error();
    log_.write("Live file stopped: status " + std::to_string(static_cast<int>(status)) +
                        ", " + (error ? Log::quoted(error->fullDescription()) : std::string("no error")));
  }
  return false;
}

media::Picture LiveMuxer::blackFrame() {
  auto* pool = writer_->pixelBufferPool();
  // Without a pool or a free buffer the filler skips this tick and tries again at the next.
  if (pool == nullptr) return nullptr;
  auto buffer = pool->take();
  if (!buffer) return nullptr;
  buffer->fillBlack();
  return buffer;
}

}  // namespace pindrel::recording
