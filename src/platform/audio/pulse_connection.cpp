/*
 * Brings up a libpulse context on a threaded main loop and lets callers on other threads wait for
 * the outcome. One caller at a time runs connect, which starts the attempt and then sleeps on
 * changed_; the state callback and markConnected set the flags and wake the sleepers.
 */
#include "platform/audio/pulse_connection.h"
#include "platform/runtime/thread_annotations.h"

#include <algorithm>

namespace pindrel::platform::audio_hw {

PulseConnection::PulseConnection(Callbacks callbacks) : callbacks_(std::move(callbacks)) {
  loop_ = pa_threaded_mainloop_new();
  pa_threaded_mainloop_set_name(loop_, "pindrel.pulse");
  pa_threaded_mainloop_start(loop_);
}

PulseConnection::~PulseConnection() {
  // The context is touched only under the loop's lock, but the loop is stopped without it:
  // stopping waits for the loop's thread, which may need that lock to finish.
  pa_threaded_mainloop_lock(loop_);
  dropContext();
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  pa_threaded_mainloop_free(loop_);
}

bool PulseConnection::connected() const {
  MutexLock lock(mutex_);
  return connected_;
}

void PulseConnection::markConnected() {
  {
    MutexLock lock(mutex_);
    connected_ = true;
  }
  changed_.notify_all();
}

Status PulseConnection::ensureConnected() {
  UniqueMutexLock lock(mutex_);
  if (connected_) return kOK;
  if (connecting_) {
    changed_.wait_for(lock.native(), kJoinWait, [this] { return !connecting_; });
    if (connected_) return kOK;
    // Still connecting means the short wait ran out; otherwise the other caller's attempt ended
    // without a connection.
    return connecting_ ? kTimedOut : kNotRunning;
  }
  // Losing a connection that was up sets failed_ but not lastAttempt_, so the pause still counts
  // from the last failed attempt.
  if (failed_ && std::chrono::steady_clock::now() - lastAttempt_ < reconnectPause_) {
    return kNotRunning;
  }
  connecting_ = true;
  // connect takes the main loop's lock and then mutex_ itself, so mutex_ must be free here.
  lock.unlock();
  const Status status = connect();
  lock.lock();
  connecting_ = false;
  changed_.notify_all();
  return status;
}

Status PulseConnection::connect() {
  pa_threaded_mainloop_lock(loop_);
  dropContext();
  {
    MutexLock lock(mutex_);
    // Cleared before the new attempt starts; a failure left from the last one would end the wait
    // below at once.
    failed_ = false;
  }
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Pindrel Recorder");
  pa_context_set_state_callback(context_, &PulseConnection::onContextStateCb, this);
  const bool started = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
  // Released before the wait, since the loop's thread needs it to run the callbacks that end the
  // wait.
  pa_threaded_mainloop_unlock(loop_);
  UniqueMutexLock lock(mutex_);
  if (!started) {
    failed_ = true;
    lastAttempt_ = std::chrono::steady_clock::now();
    return kNotRunning;
  }
  const bool answered =
      changed_.wait_for(lock.native(), kServerTimeout, [this] { return connected_ || failed_; });
  if (connected_) {
    reconnectPause_ = kReconnectPause;
    return kOK;
  }
  failed_ = true;
  lastAttempt_ = std::chrono::steady_clock::now();  // the pause runs from the failure
  if (answered) {
    reconnectPause_ = kReconnectPause;
    return kNotRunning;
  }
  // Time-outs in a row give pauses of 2, 4, 8, 16 and then 30 seconds.
  reconnectPause_ = std::min<std::chrono::steady_clock::duration>(2 * reconnectPause_,
                                                                  kMaxReconnectPause);
  return kTimedOut;
}

void PulseConnection::dropContext() {
  if (!context_) return;
  // Callbacks go first: disconnecting changes the context's state, which would otherwise be
  // reported as a loss.
  pa_context_set_state_callback(context_, nullptr, nullptr);
  pa_context_set_subscribe_callback(context_, nullptr, nullptr);
  pa_context_disconnect(context_);
  pa_context_unref(context_);
  context_ = nullptr;
  {
    MutexLock lock(mutex_);
    connected_ = false;
  }
  if (callbacks_.dropped) callbacks_.dropped();
}

void PulseConnection::onContextState() {
  const auto state = pa_context_get_state(context_);
  if (state == PA_CONTEXT_READY) {
    if (callbacks_.ready) callbacks_.ready(context_);
  } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
    bool wasConnected = false;
    {
      MutexLock lock(mutex_);
      wasConnected = connected_;
      connected_ = false;
      failed_ = true;
    }
    if (callbacks_.lost) callbacks_.lost(wasConnected, pa_strerror(pa_context_errno(context_)));
  }
  changed_.notify_all();
}

void PulseConnection::onContextStateCb(pa_context*, void* self) {
  static_cast<PulseConnection*>(self)->onContextState();
}

}  // namespace pindrel::platform::audio_hw
