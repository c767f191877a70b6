/*
 * Plays the part of the window server from a script held in one mutex-guarded state that the
 * screen and its streams share. A stream that starts checks the script, then enters the list of
 * running streams; pushed frames go from that list through each stream's executor to its delegate.
 * Stopping, destroying or ending a stream takes it off the list under the same mutex, which is
 * what keeps later frames from it. Hooks and streamDidStop are called after the mutex is released,
 * so they may call back into the screen.
 */
#include "platform/screen/screen_sim.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/runtime/check.h"

namespace pindrel::platform {

class SimulatedStream;

// Owned jointly by the screen and its streams, so a stream can still stop or be destroyed after
// the screen has gone.
struct SimulatedScreen::State {
  mutable std::mutex mutex;
  bool allowed = true;
  std::vector<ScreenWindow> windows;
  std::optional<std::string> listingError;
  // One pending failure per window: a second failNextStart for the same id replaces the first, and
  // a start uses it up.
  std::map<std::uint32_t, std::string> startErrors;
  // Bare pointers, valid because a stream takes itself off in its destructor at the latest.
  std::vector<SimulatedStream*> running;
  std::function<void(std::uint32_t)> stoppedHook;
  int listings = 0;
  std::optional<StreamConfiguration> lastConfiguration;
};

class SimulatedStream final : public WindowStream {
 public:
  SimulatedStream(std::shared_ptr<SimulatedScreen::State> state, std::uint32_t windowId,
                  Executor& output, StreamDelegate& delegate)
      : state_(std::move(state)), windowId_(windowId), output_(output), delegate_(delegate) {}

  ~SimulatedStream() override {
    std::lock_guard lock(state_->mutex);
    // Destroying a running stream takes it off the list without calling stoppedHook; stop() is
    // what calls it.
    forgetLocked();
  }

  void start() override {
    std::lock_guard lock(state_->mutex);
    PINDREL_DCHECK(!started_, "a window stream starts once");
    // Set before the checks that can throw, so a failed start also uses up the stream's one start.
    started_ = true;
    if (auto error = state_->startErrors.find(windowId_); error != state_->startErrors.end()) {
      // Copied first, because erasing the entry destroys the string it holds.
      std::string text = error->second;
      state_->startErrors.erase(error);
      throw ScreenError(text);
    }
    bool listed = std::any_of(state_->windows.begin(), state_->windows.end(),
                              [&](const ScreenWindow& w) { return w.id == windowId_; });
    if (!listed) throw ScreenError("The window is no longer available");
    state_->running.push_back(this);
  }

  void stop() override {
    std::function<void(std::uint32_t)> hook;
    {
      std::lock_guard lock(state_->mutex);
      // A stream that never ran, was already stopped or was ended by endStreams() returns here, so
      // the hook hears of a stop once.
      if (!forgetLocked()) return;
      hook = state_->stoppedHook;
    }
    if (hook) hook(windowId_);
  }

  std::uint32_t windowId() const { return windowId_; }

  // With the state's mutex held, so that no push crosses a stop.
  void pushLocked(StreamFrame frame) {
    // Captures the delegate and not the stream, as the work may still be waiting in the executor
    // when the stream is destroyed.
    output_.async([delegate = &delegate_, frame = std::move(frame)]() mutable {
      delegate->streamDidOutput(std::move(frame));
    });
  }
  StreamDelegate& delegate() { return delegate_; }

  // With the state's mutex held: true when it was running.
  bool forgetLocked() {
    auto& running = state_->running;
    auto it = std::find(running.begin(), running.end(), this);
    if (it == running.end()) return false;
    running.erase(it);
    return true;
  }

 private:
  std::shared_ptr<SimulatedScreen::State> state_;
  std::uint32_t windowId_;
  Executor& output_;
  StreamDelegate& delegate_;
  bool started_ = false;
};

SimulatedScreen::SimulatedScreen() : state_(std::make_shared<State>()) {}
SimulatedScreen::~SimulatedScreen() = default;

void SimulatedScreen::setCaptureAllowed(bool allowed) {
  std::lock_guard lock(state_->mutex);
  state_->allowed = allowed;
}

void SimulatedScreen::setWindows(std::vector<ScreenWindow> windows) {
  std::lock_guard lock(state_->mutex);
  // Streams already running on a window that is no longer listed go on; endStreams() is what ends
  // them.
  state_->windows = std::move(windows);
}

void SimulatedScreen::failListing(std::optional<std::string> error) {
  std::lock_guard lock(state_->mutex);
  state_->listingError = std::move(error);
}

void SimulatedScreen::failNextStart(std::uint32_t windowId, std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->startErrors[windowId] = std::move(error);
}

bool SimulatedScreen::pushFrame(std::uint32_t windowId, StreamFrame frame) {
  std::lock_guard lock(state_->mutex);
  bool any = false;
  for (SimulatedStream* stream : state_->running) {
    if (stream->windowId() != windowId) continue;
    // Passes a copy, since pushLocked() moves its argument on and the next stream on the same
    // window needs the frame too.
    stream->pushLocked(frame);
    any = true;
  }
  return any;
}

bool SimulatedScreen::endStreams(std::uint32_t windowId, const std::string& reason) {
  std::vector<StreamDelegate*> delegates;
  {
    std::lock_guard lock(state_->mutex);
    auto& running = state_->running;
    for (auto it = running.begin(); it != running.end();) {
      if ((*it)->windowId() == windowId) {
        // The delegates are kept rather than the streams, because a stream may be destroyed as
        // soon as the lock is released, even by streamDidStop itself.
        delegates.push_back(&(*it)->delegate());
        it = running.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (StreamDelegate* delegate : delegates) delegate->streamDidStop(reason);
  return !delegates.empty();
}

void SimulatedScreen::onStreamStopped(std::function<void(std::uint32_t)> hook) {
  std::lock_guard lock(state_->mutex);
  state_->stoppedHook = std::move(hook);
}

int SimulatedScreen::runningStreams(std::uint32_t windowId) const {
  std::lock_guard lock(state_->mutex);
  return static_cast<int>(std::count_if(state_->running.begin(), state_->running.end(),
                                        [&](SimulatedStream* s) { return s->windowId() == windowId; }));
}

int SimulatedScreen::listings() const {
  std::lock_guard lock(state_->mutex);
  return state_->listings;
}

std::optional<StreamConfiguration> SimulatedScreen::lastConfiguration() const {
  std::lock_guard lock(state_->mutex);
  return state_->lastConfiguration;
}

bool SimulatedScreen::captureAllowed() {
  std::lock_guard lock(state_->mutex);
  return state_->allowed;
}

std::vector<ScreenWindow> SimulatedScreen::shareableWindows() {
  std::lock_guard lock(state_->mutex);
  // Counted before the checks, so failed listings are included. A refused permission takes
  // precedence over a scripted listing error.
  ++state_->listings;
  if (!state_->allowed) throw ScreenError("Screen capture is not allowed");
  if (state_->listingError) throw ScreenError(*state_->listingError);
  return state_->windows;
}

std::unique_ptr<WindowStream> SimulatedScreen::makeStream(const ScreenWindow& window,
                                                          const StreamConfiguration& config,
                                                          Executor& output,
                                                          StreamDelegate& delegate) {
  std::lock_guard lock(state_->mutex);
  // Recorded for lastConfiguration() and not passed to the stream: frames come at the pace the
  // test pushes them. Whether the window is listed is checked in start().
  state_->lastConfiguration = config;
  return std::make_unique<SimulatedStream>(state_, window.id, output, delegate);
}

}  // namespace pindrel::platform
