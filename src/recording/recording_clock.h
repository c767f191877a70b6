#pragma once
// The recording clock: time since the recording was created, less the time it spent paused. It
// stands still during a pause and goes on from there after it. Read on the steady clock, so a
// suspend or a change of the computer's clock never shifts video against sound.
//
// Any thread; one lock guards the pause state.

#include <mutex>
#include <optional>

#include "platform/runtime/clock.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

class RecordingClock {
 public:
  explicit RecordingClock(const platform::Clock& clock);

  platform::Duration now() const;

  // A pause already under way is kept; a resume without a pause changes nothing.
  void pause();
  void resume();
  bool isPaused() const;

 private:
  const platform::Clock& clock_;
  const platform::SteadyTime start_;
  mutable platform::Mutex lock_;
  std::optional<platform::SteadyTime> pausedAt_ GUARDED_BY(lock_);
  platform::Duration pausedTotal_ GUARDED_BY(lock_){0};
};

}  // namespace pindrel::recording
