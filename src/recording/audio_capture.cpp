/*
 * Builds and tears down the two capture chains and delivers their buffers to a callback. The tap
 * side stacks a process tap, an aggregate device and an IO procedure, and stop() undoes them in
 * reverse, also after a failed start. The microphone side makes a new engine for every start and
 * keeps it only once it runs. State shared with the engine's thread sits in a separately owned
 * block under a lock, while a generation number, moved on by each engine stop, lets late notices
 * and delayed restarts recognise that their engine is gone.
 */
#include "recording/audio_capture.h"

#include <cmath>
#include <cstdio>

#include "common/log.h"
#include "platform/runtime/uuid.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

using platform::PcmBuffer;
using platform::SteadyTime;
namespace hw = platform::audio_hw;
namespace engine = platform::audio_engine;

CaptureError CaptureError::coreAudio(std::string step, std::int32_t status) {
  // The text is built before the step is moved into the error, since it needs the step's name.
  std::string text = step + " failed (OSStatus " + std::to_string(status) + ")";
  return CaptureError(Kind::coreAudio, std::move(step), status, text);
}

CaptureError CaptureError::noInput() {
  return CaptureError(Kind::noInput, "", 0, "No microphone found");
}

CaptureError CaptureError::platform(const std::string& description) {
  return CaptureError(Kind::platform, "", 0, description);
}

namespace {

// Goes through floating-point seconds, so any rate works: 24000 frames at 48000 Hz give 0.5 s. The
// rate must be above zero, which start() checks before it creates the IO procedure.
platform::Duration framesDuration(std::uint64_t frames, double rate) {
  return std::chrono::duration_cast<platform::Duration>(
      std::chrono::duration<double>(static_cast<double>(frames) / rate));
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// ProcessTap

ProcessTap::ProcessTap(platform::Runtime& runtime, hw::AudioHardware& hardware,
                       const AudioQueries& queries, std::int32_t ownPid)
    : hardware_(hardware),
      queries_(queries),
      clock_(runtime.clock()),
      ownPid_(ownPid),
      ioQueue_(runtime.makeQueue("pindrel.tap.io")) {}

ProcessTap::~ProcessTap() { stop(); }

void ProcessTap::start(std::vector<ObjectID> processes, BufferCallback onBuffer) {
  // The ids below hold a single chain, so the old one must be released before they are
  // overwritten.
  stop();
  processes_ = std::move(processes);

  hw::TapDescription tap;
  if (processes_.empty()) {
    // Exclusive turns the process list around: it then names what is left out instead of what is
    // captured.
    tap.exclusive = true;
    if (auto own = queries_.processObject(ownPid_)) tap.processes = {*own};
  } else {
    tap.processes = processes_;
  }
  tap.mono = false;
  tap.uuid = platform::randomUuid();
  tap.name = "Pindrel call audio";
  tap.isPrivate = true;
  tap.muteBehavior = hw::TapMuteBehavior::unmuted;

  auto created = hardware_.createProcessTap(tap);
  if (!created.ok()) throw CaptureError::coreAudio("Create process tap", created.status);
  tapID_ = created.value;

  auto format = hardware_.readTapFormat(tapID_);
  if (!format.ok() || format.value.sampleRate <= 0 || format.value.channels == 0) {
    // From here on a failure has something to undo. stop() looks at each id, so it releases just
    // the steps that succeeded.
    stop();
    throw CaptureError::coreAudio("Read tap format", format.status);
  }
  const hw::StreamFormat tapFormat = format.value;

  hw::AggregateDescription aggregate;
  aggregate.name = "Pindrel-Tap";
  aggregate.uid = "pindrel-tap-" + platform::randomUuid();
  aggregate.isPrivate = true;
  aggregate.isStacked = false;
  aggregate.tapAutoStart = true;
  // The tap is referred to by the uuid given to it above, so both descriptions must carry the same
  // one.
  aggregate.taps = {hw::AggregateTapEntry{tap.uuid, true}};
  // Without a default output the aggregate device is made from the tap alone.
  if (auto output = queries_.defaultOutputDeviceUID()) {
    aggregate.mainSubdevice = *output;
    aggregate.subdevices = {*output};
  }
  auto device = hardware_.createAggregateDevice(aggregate);
  if (!device.ok()) {
    stop();
    throw CaptureError::coreAudio("Create aggregate device", device.status);
  }
  aggregateID_ = device.value;

  // The block holds only values: it never reaches back into the tap object.
  const SteadyTime startedAt = clock_.steadyNow();
  auto proc = hardware_.createIOProc(
      aggregateID_, *ioQueue_,
      [onBuffer = std::move(onBuffer), tapFormat, startedAt](const hw::IOCycle& cycle) {
        if (!cycle.samples || cycle.channels == 0) return;
        PcmBuffer buffer({platform::SampleType::float32, tapFormat.sampleRate,
                          static_cast<int>(cycle.channels), true},
                         static_cast<int>(cycle.frames));
        // Samples are interleaved, so the count is frames times channels: 512 frames of 2 channels
        // copy 1024 floats into plane 0.
        std::copy_n(cycle.samples, static_cast<size_t>(cycle.frames) * cycle.channels,
                    buffer.floatPlane(0).begin());
        // The device's own clock: a gap in it is sound that was really lost.
        buffer.captureTime = startedAt + framesDuration(cycle.sampleTime, tapFormat.sampleRate);
        if (onBuffer) onBuffer(std::move(buffer));
      });
  if (!proc.ok() || proc.value == 0) {
    stop();
    throw CaptureError::coreAudio("Create IO proc", proc.status);
  }
  ioProc_ = proc.value;

  hw::Status started = hardware_.startDevice(aggregateID_, ioProc_);
  if (started != hw::kOK) {
    stop();
    throw CaptureError::coreAudio("Start tap device", started);
  }
}

// Takes the chain down from the top: the IO procedure is stopped and destroyed before its device,
// and the device before the tap it reads. Resetting the ids makes a second call do nothing.
void ProcessTap::stop() {
  if (aggregateID_ != hw::kNoObject) {
    if (ioProc_ != 0) {
      hardware_.stopDevice(aggregateID_, ioProc_);
      hardware_.destroyIOProc(aggregateID_, ioProc_);
    }
    hardware_.destroyAggregateDevice(aggregateID_);
  }
  if (tapID_ != hw::kNoObject) hardware_.destroyProcessTap(tapID_);
  tapID_ = hw::kNoObject;
  aggregateID_ = hw::kNoObject;
  ioProc_ = 0;
}

// ---------------------------------------------------------------------------------------------
// MicCapture

// What the engine's thread writes and the model's tick reads.
struct MicCapture::Shared {
  explicit Shared(const platform::Clock& c) : clock(c) {}
  const platform::Clock& clock;
  mutable platform::Mutex zeroLock;
  SteadyTime lastSoundAt GUARDED_BY(zeroLock);
  SteadyTime startedAt GUARDED_BY(zeroLock);
};

MicCapture::MicCapture(platform::Runtime& runtime, engine::AudioEngines& engines,
                       const AudioQueries& queries, Log& log)
    : runtime_(runtime),
      engines_(engines),
      queries_(queries),
      log_(log),
      shared_(std::make_shared<Shared>(runtime.clock())),
      alive_(std::make_shared<MicCapture*>(this)) {
  // Both times begin equal, so silence counts from construction and heardSinceStart() is false.
  SteadyTime now = runtime.clock().steadyNow();
  shared_->lastSoundAt = now;
  shared_->startedAt = now;
}

MicCapture::~MicCapture() { stop(); }

void MicCapture::start(BufferCallback onBuffer) {
  onBuffer_ = std::move(onBuffer);
  try {
    startEngineOnce();
  } catch (const CaptureError& error) {
    // Without voice processing there is no simpler mode left to try, so the error goes to the
    // caller.
    if (!voiceProcessing_) throw;
    log_.write("Echo cancellation unavailable (" + error.description() +
               ") — normal microphone capture");
    // Stays off for later restarts too, so they don't repeat the failed attempt. An error from the
    // second try is not caught.
    voiceProcessing_ = false;
    startEngineOnce();
  }
}

void MicCapture::restart() { start(onBuffer_); }

void MicCapture::stopEngine() {
  // Moves on even when no engine exists, because a delayed restart may still be waiting after a
  // failed start.
  ++generation_;
  if (!engine_) return;
  engine_->stop();
  engine_->removeTap();
  engine_.reset();
}

void MicCapture::stop() {
  stopEngine();
  onBuffer_ = nullptr;
}

platform::Duration MicCapture::digitalSilence() const {
  SteadyTime now = shared_->clock.steadyNow();
  platform::MutexLock lock(shared_->zeroLock);
  // The later time wins: with the last sound at 10 s, a restart at 12 s and now at 15 s, the
  // silence is 3 s, not 5 s.
  return now - std::max(shared_->lastSoundAt, shared_->startedAt);
}

bool MicCapture::heardSinceStart() const {
  platform::MutexLock lock(shared_->zeroLock);
  // Strictly later, so sound heard before a restart does not count for the new engine.
  return shared_->lastSoundAt > shared_->startedAt;
}

void MicCapture::startEngineOnce() {
  stopEngine();
  {
    SteadyTime now = shared_->clock.steadyNow();
    platform::MutexLock lock(shared_->zeroLock);
    // lastSoundAt is left alone: moving the start time past it is enough to begin a new silence
    // count.
    shared_->startedAt = now;
  }
  std::unique_ptr<engine::InputEngine> fresh = engines_.makeEngine();

  if (voiceProcessing_) {
    // Ducking of other sound has no counterpart on the audio server: nothing to set.
    try {
      fresh->enableVoiceProcessing();
    } catch (const engine::AudioEngineError& error) {
      throw CaptureError::platform(error.what());
    }
  }

  auto defaultName = [this]() -> std::optional<std::string> {
    auto id = queries_.defaultInputDeviceID();
    if (!id) return std::nullopt;
    return queries_.string(*id, hw::Property::name);
  };
  // A chosen microphone that cannot be found gives no id, and the capture then goes on with the
  // default input.
  std::optional<ObjectID> chosen = deviceUID_ ? queries_.deviceID(*deviceUID_) : std::nullopt;
  if (chosen) {
    engine::Status status = fresh->selectDevice(*deviceUID_);
    if (status != engine::kOK) {
      log_.write("Could not select microphone " + Log::quoted(*deviceUID_) + ": " +
                 std::to_string(status));
      // The default input records now, so it is the one to name.
      if (auto name = defaultName()) deviceName_ = *name;
    } else {
      deviceName_ = queries_.string(*chosen, hw::Property::name);
    }
  } else if (auto name = defaultName()) {
    deviceName_ = *name;
  }

  platform::AudioFormat format = fresh->inputFormat();
  // Throwing here discards the local engine; engine_ is still empty after stopEngine().
  if (format.sampleRate <= 0 || format.channels < 1) throw CaptureError::noInput();

  // Captures the shared block and a copy of the callback, not this object, so the engine's thread
  // never touches members owned by the main thread.
  fresh->installTap(kTapFrames, [shared = shared_, onBuffer = onBuffer_](PcmBuffer buffer) {
    const platform::AudioFormat& f = buffer.format();
    if (f.sampleType == platform::SampleType::float32 && buffer.frameLength() > 0) {
      auto first = buffer.floatPlane(0);
      // Looks at the first channel only: interleaved stereo is read at 0, 2, 4, and separate
      // planes at every sample of plane 0.
      const size_t stride = f.interleaved ? static_cast<size_t>(f.channels) : 1;
      for (size_t i = 0; i < first.size(); i += stride) {
        if (!(first[i] == 0.0f)) {  // a NaN counts as sound
          SteadyTime now = shared->clock.steadyNow();
          platform::MutexLock lock(shared->zeroLock);
          shared->lastSoundAt = now;
          break;
        }
      }
    }
    if (onBuffer) onBuffer(std::move(buffer));
  });

  // Read after stopEngine() moved it on, so it identifies the engine being started.
  const std::uint64_t generation = generation_;
  std::weak_ptr<MicCapture*> weak = alive_;
  platform::MainLoop& mainLoop = runtime_.mainLoop();
  fresh->onConfigurationChange([weak, generation, &mainLoop] {
    // generation_ belongs to the main thread, so the notice is carried there before it is
    // compared.
    mainLoop.post([weak, generation] {
      if (auto alive = weak.lock()) (*alive)->configurationChanged(generation);
    });
  });

  try {
    fresh->start();
  } catch (const engine::AudioEngineError& error) {
    throw CaptureError::platform(error.what());
  }
  // Kept only after a successful start, so isRunning() stays false when any step above throws.
  engine_ = std::move(fresh);
}

void MicCapture::configurationChanged(std::uint64_t generation) {
  if (generation != generation_) return;  // that engine is already gone
  log_.write("Microphone changed — restarting microphone capture");
  std::weak_ptr<MicCapture*> weak = alive_;
  // Several notices may each schedule a restart, but one runs: if two wait with generation 5, the
  // first restart moves it to 6 and the second finds a mismatch and returns.
  runtime_.mainLoop().postAfter(kRestartDelay, [weak, generation] {
    auto alive = weak.lock();
    if (!alive) return;
    MicCapture& capture = **alive;
    // Stopped (or started afresh) since the change: a restart must not outlive a stop.
    if (capture.generation_ != generation) return;
    try {
      capture.restart();
    } catch (const CaptureError& error) {
      capture.log_.write("Microphone restart failed: " + error.description());
      return;
    }
    capture.log_.write("Microphone: " + Log::quoted(capture.deviceName_));
  });
}

}  // namespace pindrel::recording
