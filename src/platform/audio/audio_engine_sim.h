#pragma once
// A simulated microphone for tests: the test says which inputs exist and in which format, makes
// voice processing, the device choice or the start fail, counts what is alive, pushes buffers
// into every running engine's tap (on the pushing thread, standing in for the engine's) and
// raises configuration changes.
//
// Threading: any thread; one lock guards the tables and is never held while a tap block or a
// change handler runs.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_engine.h"

namespace pindrel::platform::audio_engine {

class SimulatedAudioEngines final : public AudioEngines,
                                    public std::enable_shared_from_this<SimulatedAudioEngines> {
 public:
  static std::shared_ptr<SimulatedAudioEngines> make();

  // The default input's format; a rate of 0 or no channels means there is no input.
  void setDefaultFormat(AudioFormat format);
  void addDevice(const std::string& uid, AudioFormat format);
  void removeDevice(const std::string& uid);
  // Failures, until cleared.
  void failVoiceProcessing(std::optional<std::string> description);
  void failSelect(std::optional<Status> status);
  void failStart(std::optional<std::string> description);

  // Made and not yet destroyed; started and not yet stopped; with a tap installed.
  int liveEngines() const;
  int runningEngines() const;
  int installedTaps() const;
  // Of the engine started last: its device ("" for the default), voice processing, tap size.
  std::string lastDevice() const;
  bool lastVoiceProcessing() const;
  int lastTapFrames() const;

  // Hands a copy of `buffer` to the tap of every running engine.
  void push(const PcmBuffer& buffer);
  // Reports a configuration change to every running engine's handler.
  void changeConfiguration();

  std::unique_ptr<InputEngine> makeEngine() override;

  struct Engine;

 private:
  SimulatedAudioEngines() = default;
  friend struct Engine;

  mutable std::mutex mutex_;
  AudioFormat defaultFormat_{SampleType::float32, 48000, 1, false};
  std::map<std::string, AudioFormat> devices_;
  std::optional<std::string> voiceFailure_;
  std::optional<Status> selectFailure_;
  std::optional<std::string> startFailure_;
  std::vector<Engine*> engines_;
  std::string lastDevice_;
  bool lastVoiceProcessing_ = false;
  int lastTapFrames_ = 0;
};

}  // namespace pindrel::platform::audio_engine
