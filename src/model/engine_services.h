#pragma once
// The model's interfaces over the real recording engine, account, uploader and audio hardware.
//
// Threading: as the interfaces say (main thread, unless noted).

#include <memory>

#include "model/model_services.h"
#include "platform/desktop/permissions.h"
#include "recording/audio_queries.h"
#include "recording/rebuild.h"
#include "recording/recording.h"
#include "service/account.h"
#include "service/uploader.h"

namespace pindrel::model {

// The desktop's permissions, as the model reads them. The microphone check opens a connection
// and a corked record stream of its own on the audio server, which may take a moment: it runs
// as a task, its answer is handed to the main loop, and the model reads the last answer. A new
// check starts only once the last answer is older than `maxAge` allows.
class DesktopPermissionSource final : public PermissionSource {
 public:
  // Main thread. Starts the first microphone check at once.
  DesktopPermissionSource(platform::Permissions& permissions, platform::Runtime& runtime);
  ~DesktopPermissionSource() override;
  DesktopPermissionSource(const DesktopPermissionSource&) = delete;
  DesktopPermissionSource& operator=(const DesktopPermissionSource&) = delete;

  // The last answer. Only the very first read, at start-up, waits for the first check (at most
  // the check's own time-out); every later one returns at once.
  Microphone microphone() override;
  bool screenAccess() override { return permissions_.screenAccess(); }
  // The check runs as a task; `answer` comes on its thread.
  void requestMicrophone(std::function<void(bool granted)> answer) override;
  bool requestScreenAccess() override { return permissions_.requestScreenAccess(); }
  std::optional<std::string> openSettings(platform::SettingsPane pane) override {
    return permissions_.openSettings(pane);
  }

  // How old the last answer may grow before a read starts a new check; nothing: no new check.
  // Unset: every read after kDefaultMaxAge.
  std::function<std::optional<platform::Duration>()> maxAge;
  static constexpr platform::Duration kDefaultMaxAge = std::chrono::seconds(3);
  // The time-out of the very first read's wait.
  static constexpr platform::Duration kFirstAnswerWait = std::chrono::seconds(3);

 private:
  struct Shared;
  void startCheck();

  platform::Permissions& permissions_;
  platform::Runtime& runtime_;
  std::shared_ptr<Shared> shared_;
};

// Sound checks over the captures that recordings use.
class EngineSoundChecks final : public SoundCheckFactory {
 public:
  explicit EngineSoundChecks(recording::RecordingServices& services) : services_(services) {}
  std::unique_ptr<ModelSoundCheck> create() override;

 private:
  recording::RecordingServices& services_;
};

// Recordings of the engine, made with `services` (which outlives every recording).
class EngineRecordingFactory final : public RecordingFactory {
 public:
  // Without a rebuilder no interrupted recording is rebuilt.
  explicit EngineRecordingFactory(recording::RecordingServices& services,
                                  recording::Rebuilder* rebuilder = nullptr)
      : services_(services), rebuilder_(rebuilder) {}
  std::shared_ptr<ModelRecording> create(recording::Recording::Options options) override;
  double freeGB() override;
  std::vector<std::filesystem::path> unfinishedDirs() override;
  void recover(const std::filesystem::path& dir,
               std::function<void(std::optional<std::filesystem::path>)> done) override;

 private:
  recording::RecordingServices& services_;
  recording::Rebuilder* rebuilder_;
};

// One engine recording as the model drives it.
class EngineRecording final : public ModelRecording {
 public:
  explicit EngineRecording(std::shared_ptr<recording::Recording> recording)
      : recording_(std::move(recording)) {}

  void start() override { recording_->start(); }
  void pause() override { recording_->pause(); }
  void resume() override { recording_->resume(); }
  void finish(const std::string& stopReason, bool keep, platform::Duration trimTail,
              recording::Recording::Completion completion) override {
    recording_->finish(stopReason, keep, trimTail, std::move(completion));
  }
  void attachUpload(const common::UploadTarget& target, const std::string& key,
                    recording::Recording::AttachCompletion done) override {
    recording_->attachUpload(target, key, std::move(done));
  }
  void findMeetingWindow() override { recording_->findMeetingWindow(); }
  void changeSource(const common::AudioSource& source) override { recording_->changeSource(source); }
  void stopVideo() override { recording_->stopVideo(); }
  void chooseWindow(std::uint32_t windowID) override { recording_->chooseWindow(windowID); }
  void setMuted(bool muted) override;
  std::optional<std::string> switchMicrophone(const std::optional<std::string>& uid) override;
  platform::Duration duration() override { return recording_->duration(); }
  platform::Duration settledDuration() override { return recording_->settledDuration(); }
  bool automatic() const override { return recording_->automatic(); }
  common::AudioSource source() const override { return recording_->source(); }
  std::string title() const override { return recording_->title(); }
  void setTitle(std::string title) override { recording_->setTitle(std::move(title)); }
  std::optional<std::string> language() const override { return recording_->language(); }
  void setLanguage(std::optional<std::string> language) override {
    recording_->setLanguage(std::move(language));
  }
  bool wantVideo() const override { return recording_->wantVideo(); }
  bool discarded() const override { return recording_->discarded(); }
  std::shared_ptr<recording::UploadLink> uploader() const override { return recording_->uploader(); }
  std::optional<common::UploadTarget> uploadTarget() const override {
    return recording_->uploadTarget();
  }
  bool skippedLocalCopy() const override { return recording_->skippedLocalCopy(); }
  bool callAudioFailed() const override { return recording_->tapError().has_value(); }
  recording::VideoState videoState() const override { return recording_->videoState(); }
  std::string micDeviceName() const override;
  recording::TrackWriter::Meter micMeter() const override;
  recording::TrackWriter::Meter callMeter() const override;
  platform::Duration micDigitalSilence() const override;
  bool micHeardSinceStart() const override;
  void setMicLastNonZeroAt(platform::SteadyTime at) override;
  void restartMic() override;
  void setMicVoiceProcessing(bool on) override;
  void refreshTapIfNeeded() override { recording_->refreshTapIfNeeded(); }
  void recheckMeetingWindow() override { recording_->recheckMeetingWindow(); }
  bool videoStoppedOnItsOwn() const override;

  recording::Recording& engine() { return *recording_; }

 private:
  std::shared_ptr<recording::Recording> recording_;
};

class AccountMeetings final : public MeetingAccount {
 public:
  explicit AccountMeetings(service::Account& account) : account_(account) {}
  bool isConnected() const override { return account_.isConnected(); }
  void connect() override { account_.connect(); }
  void setOnConnected(std::function<void()> callback) override {
    account_.onConnected = std::move(callback);
  }
  void createMeeting(platform::Duration within, service::MeetingRequest request,
                     service::Account::RaceDone done) override {
    account_.createMeeting(within, std::move(request), std::move(done));
  }
  void createMeeting(service::MeetingRequest request, service::Account::MeetingDone done) override {
    account_.createMeeting(std::move(request), std::move(done));
  }
  void activeRecordings(
      std::function<void(service::Outcome<std::vector<service::ServerRecording>>)> done) override {
    account_.activeRecordings(std::move(done));
  }
  void abandon(const std::string& meetingId,
               std::function<void(service::Outcome<std::string>)> done) override {
    account_.abandon(meetingId, std::move(done));
  }
  void handleConnected(const std::vector<platform::QueryItem>& items) override {
    account_.handleConnected(items);
  }

 private:
  service::Account& account_;
};

class UploaderStatics final : public UploadStatics {
 public:
  explicit UploaderStatics(const service::Uploader::Services& services) : services_(services) {}
  void cancel(const common::UploadTarget& target, const std::string& key) override {
    service::Uploader::cancel(services_, target, key);
  }
  std::vector<std::filesystem::path> pendingDirs() override { return service::Uploader::pendingDirs(); }
  std::optional<Resumed> resume(const std::filesystem::path& dir) override {
    std::shared_ptr<service::Uploader> uploader = service::Uploader::resume(services_, dir);
    if (!uploader) return std::nullopt;
    return Resumed{uploader, uploader->target().meetingId};
  }

 private:
  const service::Uploader::Services& services_;
};

class HardwareProcessList final : public ProcessList {
 public:
  explicit HardwareProcessList(const recording::AudioQueries& ca) : ca_(ca) {}
  std::vector<recording::AudioProcess> processes() const override { return ca_.processes(); }

 private:
  const recording::AudioQueries& ca_;
};

}  // namespace pindrel::model
