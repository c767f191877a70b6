/*
 * Keeps a running time that freezes during pauses: the time since one start reading, minus the
 * finished pauses summed in pausedTotal_, minus the open pause that pausedAt_ marks until resume
 * folds it into the sum.
 */
#include "recording/recording_clock.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

RecordingClock::RecordingClock(const platform::Clock& clock)
    : clock_(clock), start_(clock.steadyNow()) {}

platform::Duration RecordingClock::now() const {
  platform::SteadyTime at = clock_.steadyNow();
  platform::MutexLock guard(lock_);
  platform::Duration running = (at - start_) - pausedTotal_;
  // Cancels at, so the result stands at the pause's start. Started at 0, paused from 10 to 14 and
  // again from 20: at 25 this gives 25 - 4 - 5 = 16.
  if (pausedAt_) running -= at - *pausedAt_;
  return running;
}

void RecordingClock::pause() {
  platform::SteadyTime at = clock_.steadyNow();
  platform::MutexLock guard(lock_);
  if (!pausedAt_) pausedAt_ = at;
}

void RecordingClock::resume() {
  platform::SteadyTime at = clock_.steadyNow();
  platform::MutexLock guard(lock_);
  if (!pausedAt_) return;
  pausedTotal_ += at - *pausedAt_;
  pausedAt_.reset();
}

bool RecordingClock::isPaused() const {
  platform::MutexLock guard(lock_);
  return pausedAt_.has_value();
}

}  // namespace pindrel::recording
