/*
 * Scripts audio engines from tables held by one shared owner: each engine enters itself in the
 * owner's list when built and leaves it when destroyed. An engine's own fields are guarded by the
 * owner's mutex too, so the counters and push can read them from another thread. start() copies
 * the engine's settings into the owner, where they outlive the engine. push() and
 * changeConfiguration() collect callbacks under the lock and call them after releasing it, so a
 * callback may call back into its engine or the owner without deadlock.
 */
#include "platform/audio/audio_engine_sim.h"

#include <algorithm>

namespace pindrel::platform::audio_engine {

struct SimulatedAudioEngines::Engine final : InputEngine {
  explicit Engine(std::shared_ptr<SimulatedAudioEngines> owner) : owner(std::move(owner)) {
    // The parameter hides the member of the same name and is empty after the move, so the body
    // must go through this->owner.
    std::lock_guard lock(this->owner->mutex_);
    this->owner->engines_.push_back(this);
  }
  ~Engine() override {
    // The guard unlocks at the end of the body, before the owner member is released, so the mutex
    // still exists even when this engine holds the last reference.
    std::lock_guard lock(owner->mutex_);
    std::erase(owner->engines_, this);
  }

  void enableVoiceProcessing() override {
    std::lock_guard lock(owner->mutex_);
    if (owner->voiceFailure_) throw AudioEngineError(*owner->voiceFailure_);
    voiceProcessing = true;
  }

  Status selectDevice(const std::string& uid) override {
    std::lock_guard lock(owner->mutex_);
    // A scripted failure wins over the device lookup, so even an unknown uid gets the scripted
    // status. Either failure keeps the earlier selection.
    if (owner->selectFailure_) return *owner->selectFailure_;
    if (!owner->devices_.contains(uid)) return kNoSuchDevice;
    device = uid;
    return kOK;
  }

  AudioFormat inputFormat() override {
    std::lock_guard lock(owner->mutex_);
    if (!device.empty()) {
      // A device removed after it was selected falls back to the default format. The uid stays
      // selected, so adding the device again brings its format back.
      auto it = owner->devices_.find(device);
      if (it != owner->devices_.end()) return it->second;
    }
    return owner->defaultFormat_;
  }

  void installTap(int frames, TapBlock block) override {
    std::lock_guard lock(owner->mutex_);
    tapFrames = frames;
    // Shared ownership lets push() keep a block alive while calling it unlocked, even if
    // removeTap() or a new installTap() drops it meanwhile.
    tap = std::make_shared<TapBlock>(std::move(block));
  }

  void removeTap() override {
    std::lock_guard lock(owner->mutex_);
    tap.reset();
  }

  void start() override {
    std::lock_guard lock(owner->mutex_);
    // Throwing before the assignments leaves the running flag and the owner's record of the last
    // start as they were.
    if (owner->startFailure_) throw AudioEngineError(*owner->startFailure_);
    running = true;
    owner->lastDevice_ = device;
    owner->lastVoiceProcessing_ = voiceProcessing;
    owner->lastTapFrames_ = tapFrames;
  }

  void stop() override {
    std::lock_guard lock(owner->mutex_);
    running = false;
  }

  void onConfigurationChange(std::function<void()> handler) override {
    std::lock_guard lock(owner->mutex_);
    change = std::make_shared<std::function<void()>>(std::move(handler));
  }

  std::shared_ptr<SimulatedAudioEngines> owner;
  std::string device;
  bool voiceProcessing = false;
  bool running = false;
  int tapFrames = 0;
  std::shared_ptr<TapBlock> tap;
  std::shared_ptr<std::function<void()>> change;
  bool changeReported = false;
};

std::shared_ptr<SimulatedAudioEngines> SimulatedAudioEngines::make() {
  // The constructor is private, which std::make_shared cannot reach, hence the plain new.
  return std::shared_ptr<SimulatedAudioEngines>(new SimulatedAudioEngines());
}

void SimulatedAudioEngines::setDefaultFormat(AudioFormat format) {
  std::lock_guard lock(mutex_);
  defaultFormat_ = format;
}

void SimulatedAudioEngines::addDevice(const std::string& uid, AudioFormat format) {
  std::lock_guard lock(mutex_);
  devices_[uid] = format;
}

void SimulatedAudioEngines::removeDevice(const std::string& uid) {
  std::lock_guard lock(mutex_);
  devices_.erase(uid);
}

void SimulatedAudioEngines::failVoiceProcessing(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  voiceFailure_ = std::move(description);
}

void SimulatedAudioEngines::failSelect(std::optional<Status> status) {
  std::lock_guard lock(mutex_);
  selectFailure_ = status;
}

void SimulatedAudioEngines::failStart(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  startFailure_ = std::move(description);
}

int SimulatedAudioEngines::liveEngines() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(engines_.size());
}

int SimulatedAudioEngines::runningEngines() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(std::count_if(engines_.begin(), engines_.end(),
                                        [](const Engine* e) { return e->running; }));
}

int SimulatedAudioEngines::installedTaps() const {
  std::lock_guard lock(mutex_);
  // Stopping an engine does not remove its tap, so a stopped engine can still count here.
  return static_cast<int>(std::count_if(engines_.begin(), engines_.end(),
                                        [](const Engine* e) { return e->tap != nullptr; }));
}

std::string SimulatedAudioEngines::lastDevice() const {
  std::lock_guard lock(mutex_);
  return lastDevice_;
}

bool SimulatedAudioEngines::lastVoiceProcessing() const {
  std::lock_guard lock(mutex_);
  return lastVoiceProcessing_;
}

int SimulatedAudioEngines::lastTapFrames() const {
  std::lock_guard lock(mutex_);
  return lastTapFrames_;
}

void SimulatedAudioEngines::push(const PcmBuffer& buffer) {
  std::vector<std::shared_ptr<TapBlock>> taps;
  {
    std::lock_guard lock(mutex_);
    for (Engine* engine : engines_) {
      if (engine->running && engine->tap) taps.push_back(engine->tap);
    }
  }
  // Each tap gets its own copy, so one block cannot alter what the next receives.
  for (const auto& tap : taps) (*tap)(buffer.copied());
}

void SimulatedAudioEngines::changeConfiguration() {
  std::vector<std::shared_ptr<std::function<void()>>> handlers;
  {
    std::lock_guard lock(mutex_);
    for (Engine* engine : engines_) {
      if (engine->running && engine->change && !engine->changeReported) {
        // Set under the lock before the handler runs, so a nested or concurrent call cannot report
        // twice. Nothing here clears it: an engine reports one change in its lifetime, even across
        // a restart.
        engine->changeReported = true;
        handlers.push_back(engine->change);
      }
    }
  }
  for (const auto& handler : handlers) (*handler)();
}

std::unique_ptr<InputEngine> SimulatedAudioEngines::makeEngine() {
  // The engine's reference keeps the owner alive. The owner lists engines by raw pointer, so no
  // ownership cycle forms.
  return std::make_unique<Engine>(shared_from_this());
}

}  // namespace pindrel::platform::audio_engine
