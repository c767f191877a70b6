#pragma once
// The two captures that bring sound into a recording, each handing every buffer, as a copy of
// its own, to a callback (in a recording, a track writer's append):
// - ProcessTap: the call's sound, from a process tap on the meeting application's processes, or
//   on all sound except this application, read through a private aggregate device and an IO
//   procedure on a serial queue of its own.
// - MicCapture: the microphone, through the audio engine, on a chosen input or the default one,
//   restarted by itself 0.3 s after the audio configuration changes. It keeps the time of the
//   last non-zero sample, from which the model tells a microphone that delivers only zeros.
//
// Threading: start, restart, stop and stopEngine on the main thread. The tap's callback runs on
// its IO queue; the microphone's on the engine's thread; both only copy and hand over.
// digitalSilence() and voiceProcessing() from any thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/log.h"
#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_hw.h"
#include "platform/runtime/dispatch.h"
#include "platform/audio/pcm_buffer.h"
#include "recording/audio_queries.h"

namespace pindrel::recording {

// What the captures throw; what() is the one-line description that callers log.
class CaptureError : public std::runtime_error {
 public:
  enum class Kind {
    coreAudio,  // a hardware step failed: "<step> failed (OSStatus <status>)"
    noInput,    // "No microphone found"
    platform,   // the audio engine's own failure, in its words
  };

  static CaptureError coreAudio(std::string step, std::int32_t status);
  static CaptureError noInput();
  static CaptureError platform(const std::string& description);

  Kind kind() const { return kind_; }
  const std::string& step() const { return step_; }
  std::int32_t status() const { return status_; }
  std::string description() const { return what(); }

 private:
  CaptureError(Kind kind, std::string step, std::int32_t status, const std::string& text)
      : std::runtime_error(text), kind_(kind), step_(std::move(step)), status_(status) {}
  Kind kind_;
  std::string step_;
  std::int32_t status_ = 0;
};

using BufferCallback = std::function<void(platform::PcmBuffer)>;

class ProcessTap {
 public:
  // `ownPid`: this application, left out of a tap on all sound.
  ProcessTap(platform::Runtime& runtime, platform::audio_hw::AudioHardware& hardware,
             const AudioQueries& queries, std::int32_t ownPid);
  // Stops.
  ~ProcessTap();
  ProcessTap(const ProcessTap&) = delete;
  ProcessTap& operator=(const ProcessTap&) = delete;

  // Main thread. Replaces whatever runs. Empty `processes`: all sound except this application.
  // Buffers are interleaved float32 in the tap's format, stamped from the device's sample clock.
  // On failure nothing it built is left alive. Throws CaptureError.
  void start(std::vector<ObjectID> processes, BufferCallback onBuffer);
  // Main thread; any time, repeatedly. Keeps processes().
  void stop();
  const std::vector<ObjectID>& processes() const { return processes_; }
  bool isRunning() const { return ioProc_ != 0; }

 private:
  platform::audio_hw::AudioHardware& hardware_;
  const AudioQueries& queries_;
  const platform::Clock& clock_;
  const std::int32_t ownPid_;
  ObjectID tapID_ = platform::audio_hw::kNoObject;
  ObjectID aggregateID_ = platform::audio_hw::kNoObject;
  platform::audio_hw::IOProcID ioProc_ = 0;
  std::vector<ObjectID> processes_;
  // Last: destroyed first, after stop() has ended every IO procedure.
  std::unique_ptr<platform::SerialQueue> ioQueue_;
};

class MicCapture {
 public:
  static constexpr int kTapFrames = 4096;
  static constexpr platform::Duration kRestartDelay = std::chrono::milliseconds(300);

  // `log` hears the fall-backs and restarts; it outlives the capture.
  MicCapture(platform::Runtime& runtime, platform::audio_engine::AudioEngines& engines,
             const AudioQueries& queries, Log& log);
  // Stops.
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Main thread, before start: the chosen input's UID (absent: the default input), and whether
  // to record through voice processing.
  void setDeviceUID(std::optional<std::string> uid) { deviceUID_ = std::move(uid); }
  const std::optional<std::string>& deviceUID() const { return deviceUID_; }
  void setVoiceProcessing(bool on) { voiceProcessing_ = on; }
  // Any thread. Turns off by itself when voice processing could not start.
  bool voiceProcessing() const { return voiceProcessing_; }
  // Main thread, after a start: the input that actually records.
  const std::string& deviceName() const { return deviceName_; }

  // Main thread. Throws CaptureError. With voice processing on, a failure is logged and the
  // capture tries once more without it.
  void start(BufferCallback onBuffer);
  // Main thread: start with the stored callback.
  void restart();
  // Main thread: the engine stops and goes; a pending delayed restart is dropped.
  void stopEngine();
  // Main thread: stopEngine() and the callback dropped. How every owner stops the capture.
  void stop();
  bool isRunning() const { return engine_ != nullptr; }

  // Any thread: how long the input has given only zeros, counted from the later of the last
  // non-zero sample and the last (re)start.
  platform::Duration digitalSilence() const;
  // Any thread: a non-zero sample came after the last (re)start. One read of the two times.
  bool heardSinceStart() const;

  struct Shared;

 private:
  void startEngineOnce();
  void configurationChanged(std::uint64_t generation);

  platform::Runtime& runtime_;
  platform::audio_engine::AudioEngines& engines_;
  const AudioQueries& queries_;
  Log& log_;
  std::unique_ptr<platform::audio_engine::InputEngine> engine_;
  BufferCallback onBuffer_;
  std::optional<std::string> deviceUID_;
  std::string deviceName_;
  std::atomic<bool> voiceProcessing_{false};
  // Moves on at every stop of the engine: a restart scheduled for an older engine is dropped.
  std::uint64_t generation_ = 0;
  std::shared_ptr<Shared> shared_;
  // Held by posted work, which does nothing once it is gone.
  std::shared_ptr<MicCapture*> alive_;
};

}  // namespace pindrel::recording
