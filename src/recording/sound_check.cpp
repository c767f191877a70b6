/*
 * Runs a microphone capture and a process tap only to drive two level meters. Each capture hands
 * its buffers to the writer of its side, and both constructors end in the second one, so voice
 * processing is turned off either way. The callbacks hold this, so the captures must stop before
 * the object goes, which the destructor sees to.
 */
#include "recording/sound_check.h"

#include "common/log.h"

namespace pindrel::recording {

SoundCheck::SoundCheck(platform::Runtime& runtime, Log& log,
                       platform::audio_hw::AudioHardware& hardware,
                       platform::audio_engine::AudioEngines& engines, const AudioQueries& queries,
                       std::int32_t ownPid)
    : SoundCheck(runtime, log, std::make_unique<MicCapture>(runtime, engines, queries, log),
                 std::make_unique<ProcessTap>(runtime, hardware, queries, ownPid)) {}

SoundCheck::SoundCheck(platform::Runtime& runtime, Log& log, std::unique_ptr<MicCapture> mic,
                       std::unique_ptr<ProcessTap> tap)
    : log_(log),
      micLevel_(runtime, log, "check-mic", std::unique_ptr<platform::TrackFile>()),
      callLevel_(runtime, log, "check-call", std::unique_ptr<platform::TrackFile>()),
      mic_(std::move(mic)),
      tap_(std::move(tap)) {
  mic_->setVoiceProcessing(false);
}

// The captures stop before the writers they feed go.
SoundCheck::~SoundCheck() { stop(); }

void SoundCheck::startMic() {
  if (micRunning_) return;
  try {
    mic_->start([this](platform::PcmBuffer buffer) { micLevel_.append(std::move(buffer)); });
    // Set only after start returns: a CaptureError leaves it false, so the next call tries again.
    micRunning_ = true;
  } catch (const CaptureError& error) {
    log_.write("Sound check: microphone failed — " + error.description());
  }
}

void SoundCheck::startCallAudio() {
  if (tapRunning_) return;
  try {
    tap_->start({}, [this](platform::PcmBuffer buffer) { callLevel_.append(std::move(buffer)); });
    tapRunning_ = true;
  } catch (const CaptureError& error) {
    log_.write("Sound check: call audio failed — " + error.description());
  }
}

void SoundCheck::stop() {
  // The flags are not checked, so both captures are told to stop even if they never started, and
  // again by the destructor.
  mic_->stop();
  tap_->stop();
  micRunning_ = false;
  tapRunning_ = false;
}

}  // namespace pindrel::recording
