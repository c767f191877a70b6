#include "model/engine_services.h"

#include "recording/audio_capture.h"
#include "recording/track_writer.h"

namespace pindrel::model {

std::shared_ptr<ModelRecording> EngineRecordingFactory::create(recording::Recording::Options options) {
  return std::make_shared<EngineRecording>(recording::Recording::create(services_, std::move(options)));
}

double EngineRecordingFactory::freeGB() { return recording::Recording::freeGB(); }

void EngineRecording::setMuted(bool muted) { recording_->micTrack().setMuted(muted); }

std::optional<std::string> EngineRecording::switchMicrophone(const std::optional<std::string>& uid) {
  recording::MicCapture& mic = recording_->mic();
  mic.setDeviceUID(uid);
  mic.stop();
  // The recording owns both and stops the capture before its track closes.
  recording::TrackWriter* track = &recording_->micTrack();
  try {
    mic.start([track](platform::PcmBuffer buffer) { track->append(std::move(buffer)); });
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
  return std::nullopt;
}

std::string EngineRecording::micDeviceName() const { return recording_->mic().deviceName(); }

}  // namespace pindrel::model
