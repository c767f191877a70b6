#pragma once
// Both levels before any recording exists: a microphone capture (without voice processing) and
// a tap on all sound except this application, each feeding a meter-only track writer, so that
// the setup screen can show them. Each source is started at most once successfully; a failed
// start is logged and may be tried again.
//
// Threading: main thread only; the levels are read through the writers' meters (any thread).

#include <cstdint>
#include <memory>

#include "recording/audio_capture.h"
#include "recording/track_writer.h"

namespace pindrel::recording {

class SoundCheck {
 public:
  SoundCheck(platform::Runtime& runtime, Log& log, platform::audio_hw::AudioHardware& hardware,
             platform::audio_engine::AudioEngines& engines, const AudioQueries& queries,
             std::int32_t ownPid);
  // Over captures made elsewhere (a recording's own factories): `mic` gets voice processing off.
  SoundCheck(platform::Runtime& runtime, Log& log, std::unique_ptr<MicCapture> mic,
             std::unique_ptr<ProcessTap> tap);
  ~SoundCheck();
  SoundCheck(const SoundCheck&) = delete;
  SoundCheck& operator=(const SoundCheck&) = delete;

  void startMic();
  void startCallAudio();
  void stop();

  bool micRunning() const { return micRunning_; }
  bool tapRunning() const { return tapRunning_; }
  const TrackWriter& micLevel() const { return micLevel_; }
  const TrackWriter& callLevel() const { return callLevel_; }

 private:
  Log& log_;
  TrackWriter micLevel_;
  TrackWriter callLevel_;
  // The captures feed the writers above: they stop (and go) first.
  std::unique_ptr<MicCapture> mic_;
  std::unique_ptr<ProcessTap> tap_;
  bool micRunning_ = false;
  bool tapRunning_ = false;
};

}  // namespace pindrel::recording
