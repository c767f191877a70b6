#pragma once
// The hardware layer's one connection to the audio server: libpulse's threaded main loop and a
// context on it, made on first use and made again after the server went away.
//
// A failed attempt is not repeated for a pause; a server that accepts and then does not answer
// costs one caller the time-out, after which the pause doubles (up to a bound), so that a poll
// on the main thread is not held up often. One attempt runs at a time, and a caller that finds
// one under way waits for it only briefly: no lock is held across the wait for the server.
//
// The connection counts as up once the owner has said so (markConnected, when its first picture
// of the server is complete), not when the context is merely ready.
//
// Lock order: the main loop's lock, then the owner's locks, then this object's own, which is only
// held for its fields. Callbacks run on the main loop's thread with its lock held and none of
// this object's.

#include <pulse/pulseaudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "platform/audio/audio_hw.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform::audio_hw {

class PulseConnection {
 public:
  struct Callbacks {
    // The context is ready: subscribe and ask for the first picture, then call markConnected.
    std::function<void(pa_context*)> ready;
    // The context failed or ended; `wasConnected` says whether it had been up, `why` is the
    // server's error text.
    std::function<void(bool wasConnected, const std::string& why)> lost;
    // The context is being dropped (before a new attempt, or at the end): forget its state.
    std::function<void()> dropped;
  };

  static constexpr auto kServerTimeout = std::chrono::seconds(3);
  // How long a caller waits for another thread's attempt: a local server answers well within it.
  static constexpr auto kJoinWait = std::chrono::milliseconds(250);
  // A failed connection is not tried again sooner, so that a missing server costs little.
  static constexpr auto kReconnectPause = std::chrono::seconds(1);
  static constexpr auto kMaxReconnectPause = std::chrono::seconds(30);

  explicit PulseConnection(Callbacks callbacks);
  // Drops the context and stops the loop; the owner has ended everything that used it.
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Any thread, no lock held: kOK once the connection is up, connecting when there is none.
  Status ensureConnected();
  // Any thread.
  bool connected() const;
  // With the main loop's lock held, from the `ready` work.
  void markConnected();

  // The main loop's lock, for work on the context and its streams from other threads.
  class Lock {
   public:
    explicit Lock(PulseConnection& connection) : loop_(connection.loop_) {
      pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  // With the main loop's lock held; null while there is no context.
  pa_context* context() const { return context_; }

 private:
  // The one attempt under way (connecting_ set by the caller); no lock held.
  Status connect();
  // Main loop's lock held.
  void dropContext();
  void onContextState();
  static void onContextStateCb(pa_context*, void* self);

  Callbacks callbacks_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // under the main loop's lock

  mutable Mutex mutex_;  // guards the fields below
  std::condition_variable changed_;
  bool connected_ = false;
  bool failed_ = false;
  bool connecting_ = false;  // an attempt is under way (one at a time)
  std::chrono::steady_clock::time_point lastAttempt_;
  std::chrono::steady_clock::duration reconnectPause_ = kReconnectPause;
};

}  // namespace pindrel::platform::audio_hw
