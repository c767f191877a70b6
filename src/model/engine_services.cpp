#include "model/engine_services.h"

#include <future>

#include "recording/audio_capture.h"
#include "recording/sound_check.h"
#include "recording/track_writer.h"
#include "recording/window_capture.h"

namespace pindrel::model {
namespace {

using Microphone = PermissionSource::Microphone;

Microphone fromPlatform(platform::Permissions::Microphone status) {
  switch (status) {
    case platform::Permissions::Microphone::authorized:
      return Microphone::authorized;
    case platform::Permissions::Microphone::denied:
      return Microphone::denied;
    case platform::Permissions::Microphone::notDetermined:
      break;
  }
  return Microphone::notDetermined;
}

class EngineSoundCheck final : public ModelSoundCheck {
 public:
  explicit EngineSoundCheck(recording::RecordingServices& services)
      : check_(services.runtime, services.log, services.makeMic(), services.makeTap()) {}
  void startMic() override { check_.startMic(); }
  void startCallAudio() override { check_.startCallAudio(); }
  void stop() override { check_.stop(); }
  float micLevel() const override { return check_.micLevel().meter().level; }
  float callLevel() const override { return check_.callLevel().meter().level; }

 private:
  recording::SoundCheck check_;
};

}  // namespace

// Main thread only, apart from the first answer's future, which the first check fulfils.
struct DesktopPermissionSource::Shared {
  std::optional<Microphone> last;
  platform::SteadyTime lastAt{};  // when the check that gave `last` began
  bool checking = false;
  std::shared_future<Microphone> first;
};

DesktopPermissionSource::DesktopPermissionSource(platform::Permissions& permissions,
                                                 platform::Runtime& runtime)
    : permissions_(permissions), runtime_(runtime), shared_(std::make_shared<Shared>()) {
  startCheck();
}

DesktopPermissionSource::~DesktopPermissionSource() = default;

void DesktopPermissionSource::startCheck() {
  Shared& shared = *shared_;
  shared.checking = true;
  const platform::SteadyTime began = runtime_.clock().steadyNow();
  std::shared_ptr<std::promise<Microphone>> first;
  if (!shared.first.valid() && !shared.last) {
    first = std::make_shared<std::promise<Microphone>>();
    shared.first = first->get_future().share();
  }
  // The platform layer and the runtime outlive every task; this object may not.
  runtime_.startTask("microphone check", [&permissions = permissions_, &runtime = runtime_,
                                          weak = std::weak_ptr(shared_), began,
                                          first](platform::TaskContext&) {
    const Microphone status = fromPlatform(permissions.microphone());
    if (first) first->set_value(status);
    runtime.mainLoop().post([weak, began, status] {
      std::shared_ptr<Shared> alive = weak.lock();
      if (!alive) return;
      alive->last = status;
      alive->lastAt = began;
      alive->checking = false;
    });
  });
}

Microphone DesktopPermissionSource::microphone() {
  Shared& shared = *shared_;
  if (!shared.last) {
    // Start-up: the first phase is decided from this answer.
    if (shared.first.valid() &&
        shared.first.wait_for(kFirstAnswerWait) == std::future_status::ready) {
      try {
        shared.last = shared.first.get();
      } catch (const std::future_error&) {
        // The runtime refused the check (it is shutting down): there is no answer.
      }
    }
    shared.first = {};
    if (!shared.last) return Microphone::notDetermined;
  }
  const std::optional<platform::Duration> age = maxAge ? maxAge() : kDefaultMaxAge;
  if (!shared.checking && age && runtime_.clock().steadyNow() - shared.lastAt >= *age) startCheck();
  return *shared.last;
}

void DesktopPermissionSource::requestMicrophone(std::function<void(bool granted)> answer) {
  runtime_.startTask("microphone request", [&permissions = permissions_, &runtime = runtime_,
                                            weak = std::weak_ptr(shared_),
                                            answer = std::move(answer)](platform::TaskContext&) {
    permissions.requestMicrophone([&runtime, weak, answer](bool granted) {
      // The answer is the newest word on the microphone.
      runtime.mainLoop().post([&runtime, weak, granted] {
        std::shared_ptr<Shared> alive = weak.lock();
        if (!alive) return;
        alive->last = granted ? Microphone::authorized : Microphone::denied;
        alive->lastAt = runtime.clock().steadyNow();
      });
      answer(granted);
    });
  });
}

std::unique_ptr<ModelSoundCheck> EngineSoundChecks::create() {
  return std::make_unique<EngineSoundCheck>(services_);
}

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
