#include "model/engine_services.h"

#include "recording/audio_capture.h"
#include "recording/track_writer.h"
#include "recording/window_capture.h"

namespace pindrel::model {

std::shared_ptr<ModelRecording> EngineRecordingFactory::create(recording::Recording::Options options) {
  return std::make_shared<EngineRecording>(recording::Recording::create(services_, std::move(options)));
}

double EngineRecordingFactory::freeGB() { return recording::Recording::freeGB(); }

std::vector<std::filesystem::path> EngineRecordingFactory::unfinishedDirs() {
  return rebuilder_ ? recording::Rebuilder::unfinishedDirs() : std::vector<std::filesystem::path>{};
}

void EngineRecordingFactory::recover(const std::filesystem::path& dir,
                                     std::function<void(std::optional<std::filesystem::path>)> done) {
  if (rebuilder_) rebuilder_->recover(dir, std::move(done));
}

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

recording::TrackWriter::Meter EngineRecording::micMeter() const {
  return recording_->micTrack().meter();
}

recording::TrackWriter::Meter EngineRecording::callMeter() const {
  return recording_->callTrack().meter();
}

platform::Duration EngineRecording::micDigitalSilence() const {
  return recording_->mic().digitalSilence();
}

bool EngineRecording::micHeardSinceStart() const { return recording_->mic().heardSinceStart(); }

void EngineRecording::setMicLastNonZeroAt(platform::SteadyTime at) {
  recording_->micTrack().setLastNonZeroAt(at);
}

void EngineRecording::restartMic() {
  try {
    recording_->mic().restart();
  } catch (const std::exception&) {
    // The health watch measures again next second and goes on through its tries.
  }
}

void EngineRecording::setMicVoiceProcessing(bool on) { recording_->mic().setVoiceProcessing(on); }

bool EngineRecording::videoStoppedOnItsOwn() const {
  const recording::WindowCapture* video = recording_->video();
  return video != nullptr && video->stoppedReason().has_value();
}

}  // namespace pindrel::model
