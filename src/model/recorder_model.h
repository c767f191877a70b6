#pragma once
// The application's central model: the phase, the permissions, the settings, the state of the
// running recording, of its upload and of its video, and the call on offer, as published values
// that the panel, the menus and the tray item show; and every way a recording starts and stops.
//
// The model owns the call detector, the running recording and every upload still sending. It
// reaches the recording engine, the account, the uploads, the notifications and the file manager
// only through the interfaces of model_services.h and notifier.h.
//
// Threading: main thread only. Every wait (the 3 s meeting deadline, the 15 s retry pauses) is a
// callback on the runtime's main loop, so tests drive them on virtual time. Every closure handed
// out holds the model weakly and does nothing once it is gone.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/call_app.h"
#include "common/log.h"
#include "common/pindrel_host.h"
#include "common/upload_link.h"
#include "model/call_detector.h"
#include "model/model_rules.h"
#include "model/model_services.h"
#include "model/notifier.h"
#include "model/site_link.h"
#include "platform/desktop/workspace.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/published.h"

namespace pindrel::model {

class RecorderModel {
 public:
  using Call = CallDetector::Call;

  // What the model works with. Everything referred to outlives the model.
  struct Services {
    platform::Runtime& runtime;
    platform::Defaults& defaults;
    recording::Log& log;
    RecordingFactory& recordings;
    MeetingAccount& account;
    UploadStatics& uploads;
    ProcessList& processes;
    Notifier& notifier;
    Reveal& reveal;
    platform::Workspace& workspace;
    // Resolves the servers of meeting pages.
    const common::PindrelHost& host;
    // The hidden working folder of the recordings, shown when a recording could not be saved.
    std::filesystem::path tracksFolder;
    // None: this platform asks for no permission, and everything counts as allowed.
    PermissionSource* permissions = nullptr;
    // None: the setup screen shows no levels.
    SoundCheckFactory* soundChecks = nullptr;
  };

  // Reads the settings; starts nothing, logs nothing.
  RecorderModel(Services services, std::unique_ptr<CallDetector> detector);
  ~RecorderModel();
  RecorderModel(const RecorderModel&) = delete;
  RecorderModel& operator=(const RecorderModel&) = delete;

  // Wires the detector and the notifier's answers, starts the detector and the tick.
  void start();

  // ---- Published state -------------------------------------------------------------------
  const platform::Published<Phase>& phase() const { return phase_; }
  const platform::Published<Permission>& micPermission() const { return micPermission_; }
  const platform::Published<Permission>& callPermission() const { return callPermission_; }
  const platform::Published<Permission>& screenPermission() const { return screenPermission_; }
  const platform::Published<std::string>& title() const { return title_; }
  const platform::Published<std::int64_t>& seconds() const { return seconds_; }
  const platform::Published<bool>& muted() const { return muted_; }
  const platform::Published<common::AudioSource>& source() const { return source_; }
  const platform::Published<float>& micLevel() const { return micLevel_; }
  const platform::Published<float>& callLevel() const { return callLevel_; }
  const platform::Published<bool>& silent() const { return silent_; }
  const platform::Published<bool>& callAudioFailed() const { return callAudioFailed_; }
  const platform::Published<bool>& micSilent() const { return micSilent_; }
  const platform::Published<std::optional<Call>>& callOffer() const { return callOffer_; }
  const platform::Published<bool>& accountProblem() const { return accountProblem_; }
  const platform::Published<std::optional<int>>& callEndingIn() const { return callEndingIn_; }
  const platform::Published<bool>& moveOffer() const { return moveOffer_; }
  const platform::Published<bool>& menuIconHidden() const { return menuIconHidden_; }
  const platform::Published<bool>& keepLocalCopy() const { return keepLocalCopy_; }
  const platform::Published<bool>& alwaysInDock() const { return alwaysInDock_; }
  const platform::Published<bool>& recordVideo() const { return recordVideo_; }
  const platform::Published<bool>& autoRecord() const { return autoRecord_; }
  const platform::Published<std::optional<platform::WallTime>>& autoStartedAt() const {
    return autoStartedAt_;
  }
  const platform::Published<std::optional<Saved>>& lastSaved() const { return lastSaved_; }
  const platform::Published<std::string>& micDeviceName() const { return micDeviceName_; }
  const platform::Published<std::optional<recording::UploadState>>& upload() const {
    return upload_;
  }
  const platform::Published<std::int64_t>& unsentPieces() const { return unsentPieces_; }
  const platform::Published<std::int64_t>& finishingUploadTotal() const {
    return finishingUploadTotal_;
  }
  const platform::Published<recording::VideoState>& videoState() const { return videoState_; }
  const platform::Published<std::optional<double>>& lowDiskGB() const { return lowDiskGB_; }
  const platform::Published<bool>& screenHelp() const { return screenHelp_; }

  // ---- What the views and the shell assign -----------------------------------------------
  // The done screen's close button (ready) and the menu's permissions item (setup).
  void setPhase(Phase phase) { phase_ = phase; }
  // The title field while a recording runs.
  void setTitle(std::string title) { title_ = std::move(title); }
  // The source menu.
  void setSource(common::AudioSource source) { source_ = std::move(source); }
  // The user picked another source: stored, and the running recording takes its sound from it.
  void changeSource(const common::AudioSource& source);
  // The record button and the status line's accept link clear the offer.
  void setCallOffer(std::optional<Call> offer) { callOffer_ = std::move(offer); }
  void setMoveOffer(bool offer) { moveOffer_ = offer; }
  void setMenuIconHidden(bool hidden) { menuIconHidden_ = hidden; }

  // Settings: each stores its user-defaults key first, then logs and acts.
  void setKeepLocalCopy(bool on);
  void setAlwaysInDock(bool on);
  void setRecordVideo(bool on);
  void setAutoRecord(bool on);
  const std::optional<std::string>& micUID() const { return micUID_; }
  void setMicUID(std::optional<std::string> uid);

  bool panelVisible() const { return panelVisible_; }
  void setPanelVisible(bool visible) { panelVisible_ = visible; }
  std::function<void()> showPanel;
  std::function<void()> hidePanel;

  std::shared_ptr<ModelRecording> recording() const { return recording_; }
  CallDetector& detector() { return *detector_; }

  // ---- Starting ---------------------------------------------------------------------------
  // The Start button: a meeting first on a connected computer, else the connect page and a
  // start once the connection is made within 600 s.
  void startFromApp();
  // A start without a detected call.
  void manualStart(std::optional<std::string> title, std::optional<std::string> language,
                   const std::string& reason, std::optional<Upload> upload, bool spareAudio);
  // A detected call, started by itself or accepted by the user.
  void autoStart(const Call& call, bool byUser);

  // ---- Stopping and the controls ------------------------------------------------------------
  // `trimTail`: the end of the recording spent waiting for the call's end to be certain, cut off.
  void stop(const std::string& reason, bool userInitiated, platform::Duration trimTail);
  void dontRecord();
  void keepRecording();
  void toggleMute();
  void togglePause();
  void dismissOffer();
  // Absent: the system's default input.
  void selectMic(const std::optional<recording::InputDevice>& device);
  void openMeeting();
  void stopVideo();
  void chooseWindow(std::uint32_t windowID);

  // ---- Links and permissions --------------------------------------------------------------
  // One "pindrel:" link of the site ("connected", "record", "stop"); before start() it queues.
  void handle(const std::string& link);
  // A "record" link waiting for the microphone starts once it is allowed, within 900 s.
  void resumePendingLink();
  void refreshPermissions();
  // The setup screen's buttons.
  void allowMic();
  void allowCallAudio();
  void allowScreen();
  // The setup screen's "Start recording": leaves setup once the microphone and the call's sound
  // are allowed.
  void finishSetupIfReady();
  // Runs the sound check while the setup screen is on view, its meters as the permissions allow;
  // stops and drops it otherwise. Called after the panel shows or hides, and on changes of the
  // phase and of the permissions the setup screen shows.
  void updateSoundCheck();
  const ModelSoundCheck* soundCheck() const { return soundCheck_.get(); }
  // The desktop's settings for the microphone, screen capture or the call's sound.
  void openSettings(platform::SettingsPane pane);
  // How old the microphone's last answer may be before a new check; nothing: no new check.
  std::optional<platform::Duration> micAnswerMaxAge() const;

  // ---- Titles and the disk -----------------------------------------------------------------
  std::string defaultTitle() const;
  void checkDisk();

  // The 0.1 s tick's work; the timer of start() calls it.
  void tick();

 private:
  struct Alive;
  struct MeetingAttempt;
  struct FinishingUpload {
    std::shared_ptr<recording::UploadLink> uploader;
    Saved saved;
    std::uint64_t generation = 0;
  };

  // Detector callbacks.
  void offer(const Call& call);
  void callEnding(std::optional<int> secondsLeft);
  void callEnded(const std::string& reason, platform::Duration trimTail);

  // Asks for the meeting of a start, waiting at most 3 s; `then` runs unless a recording began
  // meanwhile, whose start then cancels the meeting.
  using MeetingForStart = std::function<void(RecorderModel&, std::optional<service::Meeting>,
                                             std::shared_ptr<service::LateMeeting>)>;
  void askForMeeting(service::MeetingRequest request, MeetingForStart then);
  bool begin(const common::AudioSource& source, const std::string& title, bool automatic,
             const std::string& reason, std::optional<Upload> upload, bool spareAudio);
  common::AudioSource manualSource() const;
  void autoStartFailed(const Call& call);
  void afterFinish(const std::shared_ptr<ModelRecording>& recording, std::uint64_t generation,
                   std::int64_t kept, bool keep, const std::optional<std::filesystem::path>& file);
  void passOverCall(const std::optional<common::CallApp>& recordingApp);

  // Service meetings.
  void sendToAccount(std::shared_ptr<ModelRecording> recording, const std::string& startedBy,
                     std::shared_ptr<service::LateMeeting> late);
  void meetingAttempt(std::shared_ptr<MeetingAttempt> attempt);
  void meetingArrived(const std::shared_ptr<MeetingAttempt>& attempt, const service::Meeting& meeting,
                      bool fromLate);
  void meetingAttached(const std::shared_ptr<ModelRecording>& recording,
                       const std::shared_ptr<recording::UploadLink>& uploader,
                       const std::string& meetingId,
                       const std::optional<std::string>& meetingTitle);
  void meetingFailed(std::shared_ptr<MeetingAttempt> attempt, const service::CallFailure& failure);
  void dropMeeting(const std::optional<service::Meeting>& meeting,
                   const std::shared_ptr<service::LateMeeting>& late);
  void wire(const std::shared_ptr<recording::UploadLink>& uploader,
            const std::shared_ptr<ModelRecording>& recording);

  void dropSoundCheck();
  void watchRecording(const std::shared_ptr<ModelRecording>& recording);
  void checkMicAlive(ModelRecording& recording, platform::SteadyTime now);
  void updateUploads();
  void handleRecordLink(const SiteLink& link);
  // The end of a recording: a link that waited meanwhile may start now.
  void recordingEnded();
  void recoverInterrupted();
  void resumeUploads();
  // Closes the meetings the service still counts as recording that nothing here holds.
  void reconcile();
  void abandonIdle(std::shared_ptr<std::vector<service::ServerRecording>> listed, std::size_t next);
  std::set<std::string> heldMeetings() const;
  void log(const std::string& line) { services_.log.write(line); }
  // A callback that runs `body` only while the model lives.
  std::function<void()> whileAlive(std::function<void(RecorderModel&)> body);
  std::weak_ptr<Alive> weakSelf() const;

  Services services_;
  std::shared_ptr<Alive> alive_;

  platform::Published<Phase> phase_{Phase::ready};
  platform::Published<Permission> micPermission_{Permission::need};
  platform::Published<Permission> callPermission_{Permission::need};
  platform::Published<std::string> title_;
  platform::Published<std::int64_t> seconds_{0};
  platform::Published<bool> muted_{false};
  platform::Published<common::AudioSource> source_;
  platform::Published<float> micLevel_{0};
  platform::Published<float> callLevel_{0};
  platform::Published<bool> silent_{false};
  platform::Published<bool> callAudioFailed_{false};
  platform::Published<bool> micSilent_{false};
  platform::Published<std::optional<Call>> callOffer_;
  platform::Published<bool> accountProblem_{false};
  platform::Published<std::optional<int>> callEndingIn_;
  platform::Published<bool> moveOffer_{false};
  platform::Published<bool> menuIconHidden_{false};
  platform::Published<bool> keepLocalCopy_;
  platform::Published<bool> alwaysInDock_;
  bool keepAfterCall_ = false;
  int micFixAttempts_ = 0;
  platform::Published<std::optional<platform::WallTime>> autoStartedAt_;
  platform::Published<std::optional<Saved>> lastSaved_;
  platform::Published<std::string> micDeviceName_;
  platform::Published<Permission> screenPermission_{Permission::need};
  platform::Published<std::optional<recording::UploadState>> upload_;
  platform::Published<std::int64_t> unsentPieces_{0};
  platform::Published<std::int64_t> finishingUploadTotal_{0};
  platform::Published<recording::VideoState> videoState_;
  platform::Published<std::optional<double>> lowDiskGB_;
  platform::Published<bool> recordVideo_;
  platform::Published<bool> autoRecord_;
  std::optional<std::string> micUID_;
  bool panelVisible_ = false;
  std::unique_ptr<CallDetector> detector_;
  std::unique_ptr<ModelSoundCheck> soundCheck_;
  std::shared_ptr<ModelRecording> recording_;
  // Every upload still working, those of finished recordings too.
  struct HeldUpload {
    std::shared_ptr<recording::UploadLink> uploader;
    std::string meetingId;
  };
  std::vector<HeldUpload> uploads_;
  // Every stopped recording whose upload still sends, oldest first: each one's saved record and
  // notification come when its own upload ends.
  std::vector<FinishingUpload> finishing_;
  platform::Published<bool> screenHelp_{false};
  std::unique_ptr<platform::Timer> fastTimer_;
  std::unique_ptr<platform::Timer> reconcileTimer_;
  std::uint64_t slowTick_ = 0;
  // Counts the recordings begun: a finishing step that began under an older count leaves the
  // phase and the panel to the newer recording.
  std::uint64_t generation_ = 0;
  // The running recording's pauses, for cutting a waiting tail in recording time.
  std::vector<PauseSpan> pauses_;
  bool started_ = false;
  std::vector<std::string> queuedLinks_;
  struct PendingLink {
    std::string link;
    platform::SteadyTime at;
  };
  std::optional<PendingLink> pendingLink_;
};

}  // namespace pindrel::model
