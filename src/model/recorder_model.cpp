/*
 * Drives the recorder from the main loop: it decides when a recording starts, which meeting it
 * uploads to, how it ends and what the window and notifications show meanwhile. Starts come from
 * the call detector, the app's button or a site link, and they meet in begin(), the one place that
 * sets recording_. stop() and dontRecord() take the recording out again and let it finish
 * asynchronously, while generation_ tells a late answer whether a newer recording has begun. A
 * timer drives tick(), which polls levels, uploads, permissions and microphone health. Callbacks
 * reach the model through a weak Alive token, and start() must run before links are acted on.
 */
#include "model/recorder_model.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/time_format.h"
#include "model/short_date.h"
#include "platform/runtime/localization.h"

namespace pindrel::model {

namespace {

using recording::Log;
using recording::UploadState;

constexpr auto kMeetingDeadline = std::chrono::seconds(3);
constexpr auto kConnectStartWindow = std::chrono::seconds(600);
// Together with kMeetingAttempts this bounds the search for a meeting: 60 attempts with 59 pauses
// of 15 s between them, so 885 s plus the time the answers take.
constexpr auto kMeetingRetryPause = std::chrono::seconds(15);
constexpr int kMeetingAttempts = 60;
// slowTick_ counts these ticks, so its divisors below are tenths of a second: 10 is 1 s, 30 is 3
// s, 50 is 5 s and 600 is one minute. A change here stretches or shrinks all of them.
constexpr auto kTickInterval = std::chrono::milliseconds(100);
constexpr auto kAutoStartMark = std::chrono::seconds(60);
constexpr double kLowDiskGB = 3;
constexpr auto kCallSilence = std::chrono::seconds(60);
// A call level above this during a recording is taken as proof that call audio is permitted,
// whatever the stored flag says.
constexpr float kCallAudioProof = 0.001f;
// Silence of 3 s triggers a repair and 8 s the alarm, but each repair sets the last-sound time to
// now, so the 8 s are counted from the latest repair and not from the first silence.
constexpr auto kMicSilenceRestart = std::chrono::seconds(3);
constexpr auto kMicSilenceAlarm = std::chrono::seconds(8);
constexpr auto kMicSoundFresh = std::chrono::seconds(1);
constexpr auto kPendingLinkLife = std::chrono::seconds(900);
constexpr auto kFirstReconcile = std::chrono::seconds(20);
constexpr auto kReconcileInterval = std::chrono::seconds(300);
// The call tap's start is the request; the permission counts as given once the user was asked.
constexpr auto kCallAudioAsk = std::chrono::milliseconds(1500);

const char* onOff(bool on) { return on ? "on" : "off"; }

// "%.1f" without printf, which follows the process's locale.
std::string oneDecimal(double value) {
  // Works in whole tenths, rounded half away from zero: 2.46 becomes 25 and prints as 2.5, while
  // -0.04 becomes 0 and prints as 0.0 without a sign.
  auto tenths = static_cast<std::int64_t>(std::llround(value * 10));
  // The sign is taken before the division, because -5 / 10 is 0 in integer arithmetic and -0.5
  // would lose its minus.
  std::string sign = tenths < 0 ? "-" : "";
  tenths = std::abs(tenths);
  return sign + std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

// A failed upload counts as ended too; updateUploads() relies on this to let go of uploads that
// will not reach done.
bool uploadEnded(const UploadState& state) {
  return state.is(UploadState::Kind::done) || state.is(UploadState::Kind::failed);
}

}  // namespace

// The token that callbacks hold weakly. Locking it proves that the model has not been destroyed
// yet, but it keeps only the token alive and not the model, so a callback must use the model on
// the thread that also destroys it.
struct RecorderModel::Alive {
  RecorderModel* model;
};

// One recording's search for a meeting after it started without one.
struct RecorderModel::MeetingAttempt {
  // Held strongly, so the search can go on after the recording was stopped; a finished recording
  // that was not discarded can still be attached to a meeting.
  std::shared_ptr<ModelRecording> recording;
  std::string startedBy;
  // Used for the first attempt only. It is dropped after the first failure, so later attempts ask
  // for a new meeting.
  std::shared_ptr<service::LateMeeting> late;
  int count = 0;  // attempts failed so far
};

// The settings are read through services_ and not through the parameter, which has been moved from
// by then. With nothing stored, the local copy and video are on, while the Dock icon and automatic
// recording are off.
RecorderModel::RecorderModel(Services services, std::unique_ptr<CallDetector> detector)
    : services_(std::move(services)),
      alive_(std::make_shared<Alive>(Alive{this})),
      keepLocalCopy_(services_.defaults.storedBool("keepLocalCopy").value_or(true)),
      alwaysInDock_(services_.defaults.boolValue("alwaysInDock", false)),
      recordVideo_(services_.defaults.storedBool("recordVideo").value_or(true)),
      autoRecord_(services_.defaults.boolValue("autoRecordOptIn", false)),
      micUID_(services_.defaults.stringValue("micUID")),
      detector_(std::move(detector)) {}

// Once the token is gone, callbacks still queued on the main loop or waiting for the network fail
// to lock it and do nothing. The fast timer stops first.
RecorderModel::~RecorderModel() {
  fastTimer_.reset();
  alive_.reset();
}

std::weak_ptr<RecorderModel::Alive> RecorderModel::weakSelf() const { return alive_; }

// Wraps a body for posting or for a timer: it runs with the model while that exists and is skipped
// afterwards. Callbacks that take arguments cannot use it and lock the token themselves.
std::function<void()> RecorderModel::whileAlive(std::function<void(RecorderModel&)> body) {
  return [weak = weakSelf(), body = std::move(body)] {
    if (auto alive = weak.lock()) body(*alive->model);
  };
}

// ---------------------------------------------------------------------------------------------
// Start-up

void RecorderModel::start() {
  refreshPermissions();
  // Screen access counts only while video is on. With both sound permissions given and screen
  // access missing, the app begins in setup if video is recorded and in ready if it is not.
  bool allowed = micPermission_.get() == Permission::ok && callPermission_.get() == Permission::ok &&
                 (!recordVideo_.get() || screenPermission_.get() == Permission::ok);
  phase_ = allowed ? Phase::ready : Phase::setup;
  log(std::string("Permissions: microphone ") + permissionName(micPermission_.get()) +
      ", call audio " + permissionName(callPermission_.get()) + ", screen (video) " +
      permissionName(screenPermission_.get()) + "; video " + onOff(recordVideo_.get()));
  checkDisk();

  std::weak_ptr<Alive> weak = weakSelf();
  CallDetector& detector = *detector_;
  // The flag and the callbacks are in place before detector.start(), so a call the detector
  // reports straight away finds someone to handle it.
  detector.autoRecord = autoRecord_.get();
  detector.isRecording = [weak] {
    auto alive = weak.lock();
    return alive && alive->model->recording_ != nullptr;
  };
  detector.onCallStarted = [weak](const Call& call) {
    auto alive = weak.lock();
    if (!alive) return;
    RecorderModel& model = *alive->model;
    // With automatic recording on, the call is recorded at once; otherwise it becomes an offer
    // that the user answers in the window.
    if (model.autoRecord_.get()) {
      model.autoStart(call, false);
    } else {
      model.offer(call);
    }
  };
  detector.onEnding = [weak](std::optional<int> left) {
    if (auto alive = weak.lock()) alive->model->callEnding(left);
  };
  detector.onCallEnded = [weak](const std::string& reason, platform::Duration tail) {
    if (auto alive = weak.lock()) alive->model->callEnded(reason, tail);
  };
  detector.start();

  Notifier& notifier = services_.notifier;
  notifier.onDontRecord = whileAlive([](RecorderModel& model) { model.dontRecord(); });
  notifier.onShowRecording = [weak](const std::filesystem::path& file) {
    if (auto alive = weak.lock()) alive->model->services_.reveal.showFile(file);
  };
  notifier.onOpen = whileAlive([](RecorderModel& model) {
    if (model.showPanel) model.showPanel();
  });

  recoverInterrupted();
  // Must come before the first reconcile(): it fills uploads_, from which heldMeetings() learns
  // that a meeting is still being sent. Without that, the meeting could be abandoned on the
  // service in the middle of its upload.
  resumeUploads();
  // From here on handle() acts on links directly; until now it put them in queuedLinks_.
  started_ = true;
  services_.runtime.mainLoop().postAfter(kFirstReconcile,
                                         whileAlive([](RecorderModel& model) { model.reconcile(); }));
  reconcileTimer_ = std::make_unique<platform::Timer>(
      services_.runtime.mainLoop(), services_.runtime.clock(), kReconcileInterval,
      whileAlive([](RecorderModel& model) { model.reconcile(); }));
  // After start() has returned, in their order of arrival.
  if (!queuedLinks_.empty()) {
    services_.runtime.mainLoop().post(
        whileAlive([links = std::exchange(queuedLinks_, {})](RecorderModel& model) {
          for (const std::string& link : links) model.handle(link);
        }));
  }

  fastTimer_ = std::make_unique<platform::Timer>(
      services_.runtime.mainLoop(), services_.runtime.clock(), kTickInterval,
      whileAlive([](RecorderModel& model) { model.tick(); }));
}

void RecorderModel::recoverInterrupted() {
  // Each recovered recording gets its own notification, while lastSaved_ keeps the one whose
  // answer came last. The length is not known here, so a fixed text stands where the minutes
  // usually go.
  for (const std::filesystem::path& dir : services_.recordings.unfinishedDirs()) {
    services_.recordings.recover(dir, [weak = weakSelf()](std::optional<std::filesystem::path> file) {
      auto alive = weak.lock();
      if (!alive || !file) return;
      RecorderModel& model = *alive->model;
      Saved saved;
      saved.title = file->stem().string();
      saved.file = file;
      model.lastSaved_ = saved;
      model.services_.notifier.saved(saved.title, "recovered after restart", *file);
    });
  }
}

void RecorderModel::resumeUploads() {
  for (const std::filesystem::path& dir : services_.uploads.pendingDirs()) {
    // A directory that yields nothing to resume is passed over, and the others still get their
    // turn.
    std::optional<UploadStatics::Resumed> resumed = services_.uploads.resume(dir);
    if (!resumed) continue;
    log("Resuming upload of " + std::to_string(resumed->uploader->writtenCount()) +
        " pieces for meeting " + Log::quoted(resumed->meetingId));
    // Entered before the background task starts, so the meeting counts as held while the task is
    // still waiting for the network. The task captures the uploader alone and does not touch the
    // model from its own thread.
    uploads_.push_back(HeldUpload{resumed->uploader, resumed->meetingId});
    // Off the main thread: learning what the service holds waits for the network.
    services_.runtime.startTask("resume upload", [uploader = resumed->uploader](platform::TaskContext&) {
      uploader->syncWithServer();
      uploader->kick();
    });
  }
}

// Collects the meetings this Mac is still responsible for: uploads that have not ended, the
// running recording and a waiting site link. abandonIdle() must not close any of them, even if the
// service reports them as idle.
std::set<std::string> RecorderModel::heldMeetings() const {
  std::set<std::string> held;
  for (const HeldUpload& upload : uploads_) held.insert(upload.meetingId);
  if (recording_) {
    if (std::optional<common::UploadTarget> target = recording_->uploadTarget()) {
      held.insert(target->meetingId);
    }
  }
  // A site link that waits for the microphone will record into its meeting.
  if (pendingLink_) {
    if (std::optional<SiteLink> link = SiteLink::parse(pendingLink_->link)) {
      if (std::optional<std::string> meeting = link->value("meeting")) held.insert(*meeting);
    }
  }
  return held;
}

// Closes meetings that the service still lists as recording but that nobody here is feeding. A
// failed listing ends this round without a retry, and the timer begins the next one.
void RecorderModel::reconcile() {
  if (!services_.account.isConnected()) return;
  services_.account.activeRecordings(
      [weak = weakSelf()](service::Outcome<std::vector<service::ServerRecording>> listed) {
        auto alive = weak.lock();
        if (!alive || !listed.ok()) return;
        alive->model->abandonIdle(
            std::make_shared<std::vector<service::ServerRecording>>(std::move(listed.value())), 0);
      });
}

// One meeting at a time, each after the answer for the one before; what is held is asked anew
// for each, since the model may have changed during the wait.
void RecorderModel::abandonIdle(std::shared_ptr<std::vector<service::ServerRecording>> listed,
                                std::size_t next) {
  const std::set<std::string> held = heldMeetings();
  // Moves past entries that are not idle enough or are held here. With a held meeting at 0 and an
  // abandoned one at 1, next goes to 1, that meeting is closed, and the following call starts at 2
  // and returns at the end of the list.
  while (next < listed->size() && (!isLeftOpen((*listed)[next].idle) ||
                                   held.count((*listed)[next].meetingId))) {
    ++next;
  }
  if (next >= listed->size()) return;
  const service::ServerRecording item = (*listed)[next];
  services_.account.abandon(
      item.meetingId, [weak = weakSelf(), listed, next, item](service::Outcome<std::string> result) {
        auto alive = weak.lock();
        if (!alive) return;
        if (result.ok()) {
          alive->model->log("Pindrel: meeting " + Log::quoted(item.meetingId) +
                            " was left «recording» (idle " +
                            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(item.idle).count()) +
                            platform::localized(" s, not on this Mac) — closed: ") + Log::quoted(result.value()));
        }
        // Goes on after a failure as well, so one meeting that cannot be closed does not block
        // those behind it.
        alive->model->abandonIdle(listed, next + 1);
      });
}

void RecorderModel::refreshPermissions() {
  // Without a permission source there is nothing to ask, so all three count as granted and the
  // setup screen is not needed.
  PermissionSource* source = services_.permissions;
  if (!source) {
    micPermission_ = Permission::ok;
    callPermission_ = Permission::ok;
    screenPermission_ = Permission::ok;
    screenHelp_ = false;
    return;
  }
  switch (source->microphone()) {
    case PermissionSource::Microphone::authorized:
      micPermission_ = Permission::ok;
      break;
    case PermissionSource::Microphone::denied:
      micPermission_ = Permission::denied;
      break;
    case PermissionSource::Microphone::notDetermined:
      // While the system's question is open, its state is still undetermined. Keeping asking here
      // stops the three-second poll from turning the screen back to need before the user has
      // answered.
      micPermission_ = micPermission_.get() == Permission::asking ? Permission::asking : Permission::need;
      break;
  }
  // Call audio is not queried from the source; the stored flag is the record of it. That flag is
  // set by allowCallAudio() or once watchRecording() hears call sound.
  if (callPermission_.get() != Permission::asking) {
    callPermission_ = services_.defaults.boolValue("callAudioAllowed", false) ? Permission::ok
                                                                              : Permission::need;
  }
  if (screenPermission_.get() != Permission::asking) {
    screenPermission_ = source->screenAccess() ? Permission::ok : Permission::need;
  }
  if (screenPermission_.get() == Permission::ok) screenHelp_ = false;
}

void RecorderModel::allowMic() {
  PermissionSource* source = services_.permissions;
  if (!source) return;
  // A refusal is changed in the system settings, so the user is sent there and no new request is
  // made.
  if (micPermission_.get() == Permission::denied) {
    openSettings(platform::SettingsPane::microphone);
    return;
  }
  micPermission_ = Permission::asking;
  std::weak_ptr<Alive> weak = weakSelf();
  platform::MainLoop& loop = services_.runtime.mainLoop();
  // The answer is carried to the main loop before the model is touched, so it does not matter on
  // which thread the source calls back. The loop is captured by reference and has to outlive the
  // request.
  source->requestMicrophone([weak, &loop](bool granted) {
    loop.post([weak, granted] {
      std::shared_ptr<Alive> alive = weak.lock();
      if (!alive) return;
      RecorderModel& model = *alive->model;
      model.log(std::string("Microphone permission answer: ") + (granted ? "allowed" : "denied"));
      // Set before the two calls that follow, since both read the permission: the sound check
      // starts its microphone on ok, and a waiting link is resumed on ok alone.
      model.micPermission_ = granted ? Permission::ok : Permission::denied;
      model.updateSoundCheck();
      model.resumePendingLink();
    });
  });
}

void RecorderModel::allowScreen() {
  PermissionSource* source = services_.permissions;
  if (!source) return;
  log("Asking for Screen Recording permission (video of the meeting window)");
  // If access is not granted at once, the help text is shown and the settings open; a later
  // refreshPermissions() hides the help when access is there.
  if (source->requestScreenAccess()) {
    screenPermission_ = Permission::ok;
    screenHelp_ = false;
  } else {
    screenHelp_ = true;
    openSettings(platform::SettingsPane::screenCapture);
  }
}

void RecorderModel::allowCallAudio() {
  callPermission_ = Permission::asking;
  log("Asking for call audio permission (System Audio Recording)");
  // The check is created even when the setup screen is not showing, because its tap is the request
  // itself. When the answer time is over, updateSoundCheck() decides whether it stays or is
  // dropped.
  if (!soundCheck_ && services_.soundChecks) soundCheck_ = services_.soundChecks->create();
  if (soundCheck_) soundCheck_->startCallAudio();
  // Nothing of the tap's result is examined: whether call sound arrives is watched in recordings.
  services_.runtime.mainLoop().postAfter(kCallAudioAsk, whileAlive([](RecorderModel& model) {
    model.services_.defaults.set("callAudioAllowed", true);
    // Leaves the asking state first; as long as it lasted, updateSoundCheck() would not drop the
    // tap.
    model.callPermission_ = Permission::ok;
    model.updateSoundCheck();
  }));
}

void RecorderModel::finishSetupIfReady() {
  // Screen access is not required here, unlike in start(): a user who gives both sound permissions
  // can leave setup without allowing video.
  if (phase_.get() == Phase::setup && micPermission_.get() == Permission::ok &&
      callPermission_.get() == Permission::ok) {
    phase_ = Phase::ready;
    updateSoundCheck();
  }
}

// Brings the meters in line with phase, panel visibility, permissions and recording, so callers
// change those first and call this afterwards. It may be called when nothing has changed.
void RecorderModel::updateSoundCheck() {
  // A running recording meters both sources itself; a second tap and microphone would only cost
  // the call (the menu's permissions item shows the setup screen during a recording too).
  if (phase_.get() == Phase::setup && panelVisible_ && !recording_) {
    if (!soundCheck_) {
      if (!services_.soundChecks) return;
      soundCheck_ = services_.soundChecks->create();
    }
    if (micPermission_.get() == Permission::ok) soundCheck_->startMic();
    if (callPermission_.get() == Permission::ok) soundCheck_->startCallAudio();
    return;
  }
  // While the call's sound is being asked for, the tap that asks keeps running.
  if (soundCheck_ && callPermission_.get() != Permission::asking) dropSoundCheck();
}

void RecorderModel::dropSoundCheck() {
  if (!soundCheck_) return;
  soundCheck_->stop();
  soundCheck_.reset();
}

void RecorderModel::openSettings(platform::SettingsPane pane) {
  std::optional<std::string> opened =
      services_.permissions ? services_.permissions->openSettings(pane) : std::nullopt;
  if (opened) {
    log("Opening the settings: " + Log::quoted(*opened));
  } else {
    log(std::string("No settings program is installed for ") + settingsPaneName(pane));
  }
}

std::optional<platform::Duration> RecorderModel::micAnswerMaxAge() const {
  return model::micAnswerMaxAge(phase_.get(), recording_ != nullptr, pendingLink_.has_value());
}

// ---------------------------------------------------------------------------------------------
// Links from the site

void RecorderModel::handle(const std::string& text) {
  if (!started_) {
    queuedLinks_.push_back(text);
    return;
  }
  std::optional<SiteLink> link = SiteLink::parse(text);
  if (!link) {
    log("Link ignored, not a pindrel: link: " + Log::quoted(text));
    return;
  }
  // The action and title come from outside the app and are quoted before they reach the log. An
  // action that matches none of the branches below is logged and has no other effect.
  std::string line = "Link from the site: " + Log::quoted(link->action());
  if (std::optional<std::string> title = link->value("title")) {
    line += " · title “" + Log::quoted(*title) + "”";
  }
  log(line);
  if (link->action() == "connected") {
    services_.account.handleConnected(link->items());
  } else if (link->action() == "record") {
    handleRecordLink(*link);
  } else if (link->action() == "stop") {
    // Counts as a stop by the user, so the call is passed over and does not start a new recording
    // while it is still going on.
    stop("Stop from a pindrel://stop link", true, platform::Duration(0));
  }
}

void RecorderModel::handleRecordLink(const SiteLink& link) {
  std::optional<Upload> upload;
  std::optional<std::string> meetingId = link.value("meeting");
  std::optional<std::string> key = link.value("key", true);
  // Uploading needs both a meeting and a key that is not empty. If either is missing, upload stays
  // empty and the link starts a recording on this Mac only.
  if (meetingId && key && !key->empty()) {
    std::string server = common::trimSlashes(link.value("server").value_or(services_.host.current()));
    std::optional<std::string> video = link.value("video");
    // The server named in the link must pass this check before the key is paired with it. A
    // rejected server does not stop the recording; it only loses its upload.
    if (common::UploadTarget::allowed(server, services_.host)) {
      // The last flag is false for video=0 alone; a link without video, or with video=1, gives
      // true.
      upload = Upload{common::UploadTarget{server, *meetingId, !(video && *video == "0")}, *key};
    } else {
      log("Link: server " + Log::quoted(server) + platform::localized(" is not Pindrel — recording on this Mac only"));
    }
  }

  if (recording_) {
    std::optional<common::UploadTarget> running = recording_->uploadTarget();
    // A link that names the meeting already being recorded must not reach the cancel below, or a
    // second click on the site would cancel the running recording's own meeting.
    if (!upload || (recording_->uploader() && running && running->meetingId == upload->first.meetingId)) {
      log("Already recording — link ignored");
    } else {
      log("Already recording — second link ignored, cancelling its meeting " +
          Log::quoted(upload->first.meetingId));
      // The second meeting was already created for this link and will get no sound, so it is
      // cancelled and not left open on the service.
      services_.uploads.cancel(upload->first, upload->second);
    }
    return;
  }
  if (micPermission_.get() == Permission::ok) {
    // This link replaces one that was still waiting for the microphone, so the older one cannot
    // start a second recording later.
    pendingLink_.reset();
    const Phase before = phase_.get();
    manualStart(link.value("title"), link.value("lang"), "Start recording on the Pindrel site",
                std::move(upload), false);
    // A recording sets its own phase; without one, setup stays while a permission is missing.
    if (!recording_) {
      phase_ = phaseAfterFailedStart(before, micPermission_.get(), callPermission_.get());
    }
    return;
  }
  log("Link: microphone not allowed yet — will start as soon as it is allowed");
  // The raw text is kept because resumePendingLink() sends it through handle() again. There is
  // room for one link, so a newer one takes the place of an older one and restarts its lifetime.
  pendingLink_ = PendingLink{link.raw(), services_.runtime.clock().steadyNow()};
  phase_ = Phase::setup;
}

void RecorderModel::resumePendingLink() {
  if (!pendingLink_) return;
  if (micPermission_.get() != Permission::ok || recording_) return;
  // Taken out before handle() runs, since that may store a waiting link again, and clearing
  // afterwards would lose it.
  PendingLink waiting = std::move(*pendingLink_);
  pendingLink_.reset();
  // A link that waited 900 s or longer is dropped here, so a permission given much later does not
  // start a recording nobody expects any more.
  if (services_.runtime.clock().steadyNow() - waiting.at >= kPendingLinkLife) return;
  log("Microphone allowed — starting the recording from the site link");
  handle(waiting.link);
}

void RecorderModel::recordingEnded() {
  // A link that waited for the microphone while this recording ran starts now, not never.
  if (pendingLink_) {
    // Posted and not called directly, so the caller first hands the old recording to finish().
    // stop() and dontRecord() clear recording_ before they come here, which resumePendingLink()
    // needs in order to go on.
    services_.runtime.mainLoop().post(whileAlive([](RecorderModel& model) { model.resumePendingLink(); }));
  }
}

// ---------------------------------------------------------------------------------------------
// Settings

void RecorderModel::setKeepLocalCopy(bool on) {
  // Takes effect with the next recording, because begin() copies the value into the options of the
  // recording it creates.
  keepLocalCopy_ = on;
  services_.defaults.set("keepLocalCopy", on);
  log(platform::localized("Keep a copy on this Mac: ") + onOff(on));
}

void RecorderModel::setAlwaysInDock(bool on) {
  alwaysInDock_ = on;
  services_.defaults.set("alwaysInDock", on);
}

void RecorderModel::setRecordVideo(bool on) {
  bool changed = recordVideo_.get() != on;
  recordVideo_ = on;
  // An unchanged value is neither stored nor passed on, so a repeated click does not search for
  // the window again.
  if (!changed) return;
  services_.defaults.set("recordVideo", on);
  log(std::string("Record video: ") + onOff(on));
  if (!recording_) return;
  if (on) {
    recording_->findMeetingWindow();
  } else {
    stopVideo();
  }
}

void RecorderModel::setAutoRecord(bool on) {
  autoRecord_ = on;
  services_.defaults.set("autoRecordOptIn", on);
  // The detector has its own copy of the setting, which has to change together with the model's.
  detector_->autoRecord = on;
  log(std::string("Automatic recording ") + onOff(on));
}

void RecorderModel::setMicUID(std::optional<std::string> uid) {
  micUID_ = std::move(uid);
  // No value means the system default, so the key is removed and the next launch reads no
  // microphone either.
  if (micUID_) {
    services_.defaults.set("micUID", *micUID_);
  } else {
    services_.defaults.remove("micUID");
  }
}

void RecorderModel::stopVideo() {
  if (!recording_) return;
  // Later on the main loop, as the window capture's own work expects; holds the recording.
  services_.runtime.mainLoop().post([recording = recording_] { recording->stopVideo(); });
}

void RecorderModel::changeSource(const common::AudioSource& source) {
  setSource(source);
  if (recording_) recording_->changeSource(source);
}

void RecorderModel::chooseWindow(std::uint32_t windowID) {
  if (!recording_) return;
  // Choosing a window implies video. Switching it on starts a search for the meeting window, and
  // the user's choice follows in a later step of the main loop.
  if (!recordVideo_.get()) setRecordVideo(true);
  services_.runtime.mainLoop().post(
      [recording = recording_, windowID] { recording->chooseWindow(windowID); });
}

std::string RecorderModel::defaultTitle() const {
  return platform::formatLocalized("Recording %@", {shortDate(services_.runtime.clock().wallNow())});
}

void RecorderModel::checkDisk() {
  double free = services_.recordings.freeGB();
  bool low = free < kLowDiskGB;
  // Logs on a change of state only. A drop from 5 GB to 2.9 GB is logged; from 2.9 to 2.7 only the
  // shown number changes; at exactly 3 GB the space no longer counts as low.
  if (low != lowDiskGB_.get().has_value()) {
    log("Free disk space: " + oneDecimal(free) + " GB" + (low ? " — low!" : ""));
  }
  lowDiskGB_ = low ? std::optional<double>(free) : std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// Starting

void RecorderModel::askForMeeting(service::MeetingRequest request, MeetingForStart then) {
  // Delays a start by a bounded wait for a meeting. The continuation runs only while no recording
  // exists and may get no meeting; a late handle then stands for an answer that can still come.
  services_.account.createMeeting(
      kMeetingDeadline, std::move(request),
      [weak = weakSelf(), then = std::move(then)](std::optional<service::Meeting> meeting,
                                                  std::shared_ptr<service::LateMeeting> late) {
        auto alive = weak.lock();
        if (!alive) return;
        RecorderModel& model = *alive->model;
        // The user or another call started a recording during the wait.
        if (model.recording_) {
          // The meeting was made for a start that no longer happens, so it is cancelled, now or
          // when it arrives late.
          model.dropMeeting(meeting, late);
          return;
        }
        then(model, std::move(meeting), std::move(late));
      });
}

void RecorderModel::startFromApp() {
  if (services_.account.isConnected()) {
    service::MeetingRequest request;
    request.title = defaultTitle();
    request.startedBy = "app";
    request.video = recordVideo_.get();
    askForMeeting(request, [](RecorderModel& model, std::optional<service::Meeting> meeting,
                              std::shared_ptr<service::LateMeeting> late) {
          // The service's title wins over the default. Without a meeting or without a title in it,
          // the default is built again at the moment of the start.
          std::optional<std::string> title =
              meeting && meeting->title ? meeting->title : std::optional(model.defaultTitle());
          std::optional<Upload> upload;
          if (meeting) upload = Upload{meeting->target, meeting->key};
          // The last argument asks for spare audio when there is no meeting, which is the case
          // where sendToAccount() may attach an upload to the running recording afterwards.
          model.manualStart(title, std::nullopt, "Start recording pressed in the app", upload,
                            !meeting);
          // manualStart() returns nothing, so recording_ tells whether it worked. A running
          // recording without a meeting begins to search for one; a failed start gives up the
          // meeting it was given.
          if (model.recording_ && !meeting) {
            model.sendToAccount(model.recording_, "app", late);
          } else if (!model.recording_) {
            model.dropMeeting(meeting, late);
          }
        });
    return;
  }
  log("Start pressed — the app is not connected to Pindrel yet, opening the connect page");
  platform::SteadyTime pressedAt = services_.runtime.clock().steadyNow();
  // Registered before connect(), so the connection finds it in place. If connecting takes less
  // than 600 s and nothing is being recorded, the press is carried out as if made now; after that
  // the user has to press again.
  services_.account.setOnConnected(whileAlive([pressedAt](RecorderModel& model) {
    auto since = model.services_.runtime.clock().steadyNow() - pressedAt;
    if (since < kConnectStartWindow && !model.recording_) model.startFromApp();
  }));
  services_.account.connect();
}

void RecorderModel::manualStart(std::optional<std::string> title,
                                std::optional<std::string> language, const std::string& reason,
                                std::optional<Upload> upload, bool spareAudio) {
  common::AudioSource source = manualSource();
  std::string chosenTitle = manualTitle(title, defaultTitle());
  // The language is set after begin() has returned true, because only then does recording_ point
  // to the new recording.
  if (begin(source, chosenTitle, false, reason, std::move(upload), spareAudio) && language) {
    recording_->setLanguage(std::move(language));
  }
}

common::AudioSource RecorderModel::manualSource() const {
  return model::manualSource(detector_->runningApps(), services_.processes.processes(),
                             source_.get());
}

// With byUser false the app decided by itself; with true the user accepted. Both start an
// automatic recording that ends with the call, but only the first shows the notification and the
// auto-start mark.
void RecorderModel::autoStart(const Call& call, bool byUser) {
  if (phase_.get() == Phase::setup) {
    log("Call found, but permissions are not set up yet — not recording");
    // Suppressed, so the detector does not report the same call over and over while the user is
    // still in setup.
    detector_->suppressCurrent(call.app);
    return;
  }
  std::string title = callTitle(call.title, call.service, call.app.name,
                                shortDate(services_.runtime.clock().wallNow()));
  common::AudioSource source{call.app, call.service};
  std::string startedBy = byUser ? "app" : "auto";
  std::string label = sourceLabel(source);

  // Without a connection there is no meeting to wait for, so the recording starts at once and
  // stays on this Mac.
  if (!services_.account.isConnected()) {
    if (!begin(source, title, true, call.reason, std::nullopt, false)) {
      autoStartFailed(call);
      return;
    }
    if (!byUser) {
      autoStartedAt_ = services_.runtime.clock().wallNow();
      services_.notifier.callStarted(label);
    }
    return;
  }

  service::MeetingRequest request;
  request.title = title;
  request.startedBy = startedBy;
  request.video = recordVideo_.get();
  if (!label.empty()) request.source = label;
  askForMeeting(request, [call, byUser, title, source, startedBy, label](
                             RecorderModel& model, std::optional<service::Meeting> meeting,
                             std::shared_ptr<service::LateMeeting> late) {
        std::string chosen = meeting && meeting->title ? *meeting->title : title;
        std::optional<Upload> upload;
        if (meeting) upload = Upload{meeting->target, meeting->key};
        if (!model.begin(source, chosen, true, call.reason, upload, !meeting)) {
          // Both steps are needed after a failed start: the meeting must not stay open on the
          // service, and the call must not be tried again straight away.
          model.dropMeeting(meeting, late);
          model.autoStartFailed(call);
          return;
        }
        if (!meeting) model.sendToAccount(model.recording_, startedBy, late);
        if (!byUser) {
          model.autoStartedAt_ = model.services_.runtime.clock().wallNow();
          model.services_.notifier.callStarted(label);
        }
      });
}

void RecorderModel::autoStartFailed(const Call& call) {
  // Logs "<app>: will not record again until this call ends" and forgets the active call.
  detector_->suppressCurrent(call.app);
}

void RecorderModel::offer(const Call& call) {
  Phase phase = phase_.get();
  // An offer needs a window that is free to show it. In setup, while finishing or during a
  // recording the call is suppressed instead, and no offer for it is shown.
  if ((phase == Phase::ready || phase == Phase::done) && !recording_) {
    if (phase == Phase::done) phase_ = Phase::ready;
    callOffer_ = call;
    log("Call found (" + Log::quoted(call.service.value_or(call.app.name)) +
        ") — automatic recording is off, asking «Record?» in the window");
    if (showPanel) showPanel();
    return;
  }
  detector_->suppressCurrent(call.app);
}

bool RecorderModel::begin(const common::AudioSource& source, const std::string& title,
                          bool automatic, const std::string& reason, std::optional<Upload> upload,
                          bool spareAudio) {
  // Several paths wait for the service before they come here, so another start may have won. A
  // false result leaves recording_ and the shown state as they were, and the caller has to clean
  // up its meeting.
  if (recording_) return false;
  // Its captures would compete with the recording's.
  dropSoundCheck();
  checkDisk();

  recording::Recording::Options options;
  options.source = source;
  options.title = title;
  options.automatic = automatic;
  options.reason = reason;
  options.micUID = micUID_;
  options.video = recordVideo_.get();
  options.upload = std::move(upload);
  options.spareAudio = spareAudio;
  options.keepLocalCopy = keepLocalCopy_.get();
  std::shared_ptr<ModelRecording> made;
  // Creating the recording is the step that may fail by exception. It comes before anything is
  // stored in the model, so there is no half-begun recording to undo.
  try {
    made = services_.recordings.create(std::move(options));
  } catch (const std::exception& error) {
    log("Could not start recording: " + Log::quoted(error.what()));
    // The setup screen that stays on view gets its meters back, not frozen bars.
    updateSoundCheck();
    return false;
  }
  std::shared_ptr<recording::UploadLink> uploader = made->uploader();
  if (uploader) {
    std::optional<common::UploadTarget> target = made->uploadTarget();
    std::string meetingId = target ? target->meetingId : std::string();
    // Held and wired before made->start(), so the meeting counts as ours and a stop on the site
    // can be heard from the first moment.
    uploads_.push_back(HeldUpload{uploader, meetingId});
    wire(uploader, made);
    log("Sending to Pindrel: meeting " + Log::quoted(meetingId));
  }
  log(std::string("RECORDING STARTED (") + (automatic ? "automatically" : "by hand") +
      "): " + Log::quoted(reason));
  made->start();
  recording_ = made;
  // Marks earlier recordings as outdated: their finish callbacks compare the number they kept with
  // this one and leave phase and panel alone if they differ.
  ++generation_;
  // The spans belong to one recording; old ones would distort the tail that stop() computes for
  // this one.
  pauses_.clear();

  source_ = source;
  title_ = title;
  seconds_ = 0;
  muted_ = false;
  silent_ = false;
  callAudioFailed_ = made->callAudioFailed();
  videoState_ = made->videoState();
  upload_ = uploader ? std::optional(UploadState::sending()) : std::nullopt;
  unsentPieces_ = 0;
  micDeviceName_ = made->micDeviceName();
  micSilent_ = false;
  micFixAttempts_ = 0;
  // A Keep recording pressed for the last recording must not keep this one running after its call
  // has ended.
  keepAfterCall_ = false;
  callEndingIn_ = std::nullopt;
  // An offer that was showing is answered by this start; it must not stay on over the recording.
  if (callOffer_.get()) callOffer_ = std::nullopt;
  phase_ = Phase::recording;
  if (showPanel) showPanel();
  return true;
}

void RecorderModel::callEnding(std::optional<int> secondsLeft) {
  bool wasEmpty = !callEndingIn_.get().has_value();
  // The countdown is shown only when the end of the call will really stop the recording: not for
  // one started by hand and not after Keep recording.
  bool watched = recording_ && recording_->automatic() && !keepAfterCall_;
  callEndingIn_ = watched ? secondsLeft : std::nullopt;
  // Opens the panel once per countdown. With 10, 9, 8 it comes up at 10 and the later values just
  // change the number; an empty value clears it, and the next countdown opens it again.
  if (wasEmpty && callEndingIn_.get()) {
    log("Call seems over — showing «stopping in " + std::to_string(*callEndingIn_.get()) +
        " s» in the window");
    if (showPanel) showPanel();
  }
}

void RecorderModel::callEnded(const std::string& reason, platform::Duration trimTail) {
  callEndingIn_ = std::nullopt;
  if (callOffer_.get()) {
    callOffer_ = std::nullopt;
    log("Call ended before anyone answered «Record?»");
  }
  // The same condition as for the countdown: recordings started by hand or kept by the user go on
  // after the call.
  if (recording_ && recording_->automatic() && !keepAfterCall_) stop(reason, false, trimTail);
}

// ---------------------------------------------------------------------------------------------
// Stopping

void RecorderModel::passOverCall(const std::optional<common::CallApp>& recordingApp) {
  // After the user stops, the call itself may still be running. Suppressing its app keeps the
  // detector from starting another recording of it; if no app can be named, the active call is
  // just forgotten.
  std::optional<common::CallApp> app = callToPassOver(
      detector_->activeCall() ? std::optional(detector_->activeCall()->app) : std::nullopt,
      recordingApp, services_.processes.processes());
  if (app) {
    detector_->suppressCurrent(app);
  } else {
    detector_->forgetActiveCall();
  }
}

void RecorderModel::stop(const std::string& reason, bool userInitiated,
                         platform::Duration trimTail) {
  if (!recording_) return;
  // Taken out of the model first, so anything called from here on, the detector's isRecording
  // included, sees no recording, and a second stop() returns at once.
  std::shared_ptr<ModelRecording> recording = std::move(recording_);
  recording_ = nullptr;
  if (userInitiated) {
    passOverCall(recording->source().app);
  } else {
    detector_->forgetActiveCall();
  }
  callEndingIn_ = std::nullopt;

  // Uses the title from the window, which the user may have edited, and must come before finish()
  // and before the title is read for the saved entry.
  recording->setTitle(stopTitle(title_.get(), recording->title()));
  // The tail to cut is measured on the running clock, while the file has its own time, so the
  // pauses are needed to convert one into the other.
  platform::Duration tail =
      tailInRecordingTime(trimTail, pauses_, services_.runtime.clock().steadyNow());
  platform::Duration duration = recording->settledDuration();
  // keep goes both to finish() and to afterFinish(), so the file and what the user is told follow
  // the same decision.
  bool keep = !isShortCall(recording->automatic(), userInitiated, duration, tail);
  std::string stopReason = keep ? reason : reason + " (shorter than 15 s — not a real call, deleted)";

  phase_ = Phase::finishing;
  autoStartedAt_ = std::nullopt;
  // Its Don't record action has no recording left to act on.
  services_.notifier.removeDelivered(Notifier::kCallStarted);

  std::int64_t kept = keptSeconds(duration, tail);
  // Copied now, because a new recording may begin and raise the number before finish() answers.
  std::uint64_t generation = generation_;
  recordingEnded();
  // The callback holds the recording, which keeps it alive until it has finished although the
  // model has let go of it.
  recording->finish(stopReason, keep, tail,
                    [weak = weakSelf(), recording, generation, kept,
                     keep](std::optional<std::filesystem::path> file) {
                      if (auto alive = weak.lock()) {
                        alive->model->afterFinish(recording, generation, kept, keep, file);
                      }
                    });
}

void RecorderModel::afterFinish(const std::shared_ptr<ModelRecording>& recording,
                                std::uint64_t generation, std::int64_t kept, bool keep,
                                const std::optional<std::filesystem::path>& file) {
  // A recording begun since owns the phase, the panel and the video state.
  bool current = generation == generation_;
  if (current) videoState_ = recording::VideoState{};
  // A site link waiting for the microphone keeps the setup screen on.
  bool ownsPhase = current && !pendingLink_;

  Saved saved;
  saved.title = recording->title();
  saved.seconds = kept;
  saved.source = savedSourceName(recording->source());
  saved.file = file;
  std::shared_ptr<recording::UploadLink> uploader = recording->uploader();
  if (uploader) {
    if (std::optional<common::UploadTarget> target = recording->uploadTarget()) {
      saved.meetingURL = target->meetingURL(services_.host);
    }
  }
  std::optional<UploadState> uploadState;
  if (uploader) uploadState = uploader->state();

  switch (model::afterFinish(keep, file.has_value(), uploadState)) {
    case AfterFinish::waitForUpload:
      finishing_.push_back(FinishingUpload{uploader, saved, generation});
      // At least 1, so the total can serve as a divisor even if no piece was written. Nothing is
      // announced in this case yet; updateUploads() does that when the upload ends.
      if (current) finishingUploadTotal_ = std::max<std::int64_t>(uploader->writtenCount(), 1);
      return;
    case AfterFinish::savedHere:
      // Recorded even if a newer recording is running; only the phase and the panel are reserved
      // for the newer one.
      lastSaved_ = saved;
      if (ownsPhase) phase_ = Phase::done;
      // Dereferences file, so model::afterFinish() must answer savedHere only when it was told
      // that a file exists.
      services_.notifier.saved(saved.title, common::formatMinutes(kept), *file);
      return;
    case AfterFinish::savedToPindrel:
      lastSaved_ = saved;
      if (ownsPhase) phase_ = Phase::done;
      services_.notifier.savedToPindrel(saved.title, saved.meetingURL);
      return;
    case AfterFinish::revealTracks:
      if (ownsPhase) {
        phase_ = Phase::ready;
        if (hidePanel) hidePanel();
      }
      services_.reveal.openFolder(services_.tracksFolder);
      return;
    case AfterFinish::discarded:
      if (ownsPhase) {
        phase_ = Phase::ready;
        if (hidePanel) hidePanel();
      }
      return;
  }
}

void RecorderModel::dontRecord() {
  if (!recording_) return;
  std::shared_ptr<ModelRecording> recording = std::move(recording_);
  recording_ = nullptr;
  // As with a stop by the user, the call is passed over; otherwise the detector could begin
  // recording it again right after the refusal.
  passOverCall(recording->source().app);
  callEndingIn_ = std::nullopt;
  autoStartedAt_ = std::nullopt;
  services_.notifier.removeDelivered(Notifier::kCallStarted);
  phase_ = Phase::finishing;
  std::uint64_t generation = generation_;
  recordingEnded();
  // Finished with keep false and no tail to trim. It does not go through afterFinish(), so nothing
  // is listed as saved and no notification follows.
  recording->finish("user pressed Don't record", false, platform::Duration(0),
                    [weak = weakSelf(), generation](std::optional<std::filesystem::path>) {
                      auto alive = weak.lock();
                      // If a new recording has begun meanwhile, the phase and the panel belong to
                      // it and must not be reset to ready.
                      if (!alive || alive->model->generation_ != generation) return;
                      RecorderModel& model = *alive->model;
                      if (model.pendingLink_) return;  // the setup screen stays for the link
                      model.phase_ = Phase::ready;
                      if (model.hidePanel) model.hidePanel();
                    });
}

void RecorderModel::keepRecording() {
  // Blocks both the countdown and the stop at the end of the call until the next begin() clears
  // it.
  keepAfterCall_ = true;
  callEndingIn_ = std::nullopt;
  detector_->forgetActiveCall();
  log("Keep recording pressed — the recording goes on until Stop");
}

void RecorderModel::toggleMute() {
  muted_ = !muted_.get();
  if (!recording_) return;
  recording_->setMuted(muted_.get());
  log(muted_.get() ? "You muted yourself in the recording" : "You unmuted yourself");
}

void RecorderModel::togglePause() {
  if (!recording_) return;
  platform::SteadyTime now = services_.runtime.clock().steadyNow();
  switch (phase_.get()) {
    case Phase::recording:
      recording_->pause();
      // An open span marks a pause that is still running; stop() may be called in that state and
      // passes the open span on for the tail.
      pauses_.push_back(PauseSpan{now, std::nullopt});
      phase_ = Phase::paused;
      return;
    case Phase::paused:
      recording_->resume();
      // Closes the last span only if it is still open, so an end that was already noted is not
      // overwritten.
      if (!pauses_.empty() && !pauses_.back().end) pauses_.back().end = now;
      phase_ = Phase::recording;
      return;
    case Phase::setup:
    case Phase::ready:
    case Phase::finishing:
    case Phase::done:
      return;
  }
}

void RecorderModel::dismissOffer() {
  if (!callOffer_.get()) return;
  // Copied out first, because clearing callOffer_ destroys the call whose app is needed on the
  // next line.
  Call call = *callOffer_.get();
  callOffer_ = std::nullopt;
  detector_->suppressCurrent(call.app);
  if (hidePanel) hidePanel();
}

void RecorderModel::selectMic(const std::optional<recording::InputDevice>& device) {
  // Stored before the switch is tried, so the choice holds for the next recording even if the
  // running one cannot change over. In that case the shown device name stays as it was.
  setMicUID(device ? std::optional(device->uid) : std::nullopt);
  log("Microphone chosen: " + (device ? Log::quoted(device->name) : std::string("system default")));
  if (!recording_) return;
  if (std::optional<std::string> error = recording_->switchMicrophone(micUID_)) {
    log("Microphone switch failed: " + Log::quoted(*error));
    return;
  }
  micDeviceName_ = recording_->micDeviceName();
}

void RecorderModel::openMeeting() {
  const std::optional<Saved>& saved = lastSaved_.get();
  if (saved && saved->meetingURL) services_.workspace.open(*saved->meetingURL);
}

// ---------------------------------------------------------------------------------------------
// Service meetings

void RecorderModel::sendToAccount(std::shared_ptr<ModelRecording> recording,
                                  const std::string& startedBy,
                                  std::shared_ptr<service::LateMeeting> late) {
  if (!services_.account.isConnected()) {
    if (startedBy == "auto") {
      log(platform::localized("Auto-recording: the app is not connected to Pindrel — saving on this Mac only"));
    }
    return;
  }
  // A recording that already uploads has its meeting and needs no second one.
  if (recording->uploader()) return;
  auto attempt = std::make_shared<MeetingAttempt>();
  attempt->recording = std::move(recording);
  attempt->startedBy = startedBy;
  attempt->late = std::move(late);
  meetingAttempt(std::move(attempt));
}

void RecorderModel::meetingAttempt(std::shared_ptr<MeetingAttempt> attempt) {
  ModelRecording& recording = *attempt->recording;
  if (recording.uploader() || recording.discarded()) return;
  std::weak_ptr<Alive> weak = weakSelf();
  // The request from before the start may still be answered. Waiting for it, and not sending
  // another, avoids two meetings for one recording.
  if (attempt->count == 0 && attempt->late) {
    attempt->late->onResult([weak, attempt](const service::Outcome<service::Meeting>& result) {
      auto alive = weak.lock();
      if (!alive) return;
      if (result.ok()) {
        alive->model->meetingArrived(attempt, result.value(), true);
      } else {
        alive->model->meetingFailed(attempt, result.failure());
      }
    });
    return;
  }
  service::MeetingRequest request;
  // The title the user may have edited meanwhile, not the one the recording began with.
  bool running = recording_ == attempt->recording;
  // The edited title belongs to the running recording. Once that has stopped, title_ may describe
  // a newer one, so the recording's own title is used, as it is when the field is blank.
  request.title = running && !trimmed(title_.get()).empty() ? title_.get() : recording.title();
  request.startedBy = attempt->startedBy;
  request.video = recording.wantVideo();
  std::string label = sourceLabel(recording.source());
  if (!label.empty()) request.source = label;
  request.language = recording.language();
  services_.account.createMeeting(request, [weak, attempt](service::Outcome<service::Meeting> result) {
    auto alive = weak.lock();
    if (!alive) return;
    if (result.ok()) {
      alive->model->meetingArrived(attempt, result.value(), false);
    } else {
      alive->model->meetingFailed(attempt, result.failure());
    }
  });
}

void RecorderModel::meetingArrived(const std::shared_ptr<MeetingAttempt>& attempt,
                                   const service::Meeting& meeting, bool fromLate) {
  if (fromLate) {
    log("Pindrel answered late — meeting " + Log::quoted(meeting.target.meetingId) +
        " attached to the recording");
  }
  const std::shared_ptr<ModelRecording>& recording = attempt->recording;
  // The recording was thrown away while the answer was on its way, so the new meeting is cancelled
  // and not attached.
  if (recording->discarded()) {
    services_.uploads.cancel(meeting.target, meeting.key);
    return;
  }
  recording->attachUpload(
      meeting.target, meeting.key,
      [weak = weakSelf(), attempt, meetingId = meeting.target.meetingId,
       title = meeting.title](recording::Recording::Attachment outcome) {
        auto alive = weak.lock();
        if (!alive) return;
        if (outcome.error) {
          // The meeting stays open on the service; a new one is asked for as after any failure.
          alive->model->meetingFailed(attempt, service::CallFailure(service::BodyEncodingError{
                                                   "could not attach the upload: " + *outcome.error}));
          return;
        }
        if (outcome.upload) {
          alive->model->meetingAttached(attempt->recording, outcome.upload, meetingId, title);
        }
      });
}

void RecorderModel::meetingAttached(const std::shared_ptr<ModelRecording>& recording,
                                    const std::shared_ptr<recording::UploadLink>& uploader,
                                    const std::string& meetingId,
                                    const std::optional<std::string>& meetingTitle) {
  // Held and wired even if the recording has stopped by now, because its upload still has to run;
  // just the shown state further down is left to the recording in the window.
  uploads_.push_back(HeldUpload{uploader, meetingId});
  wire(uploader, recording);
  if (recording_ != recording) return;
  upload_ = UploadState::sending();
  unsentPieces_ = std::max<std::int64_t>(uploader->unsentCount(), 0);
  // The service's title is taken only if the user has not typed one. If both still read Recording
  // and a date, they are replaced together; if the window says Budget, it stays.
  if (meetingTitle && title_.get() == recording->title()) {
    title_ = *meetingTitle;
    recording->setTitle(*meetingTitle);
  }
}

void RecorderModel::meetingFailed(std::shared_ptr<MeetingAttempt> attempt,
                                  const service::CallFailure& failure) {
  switch (classifyMeetingFailure(failure)) {
    case MeetingFailure::refused:
      log("Pindrel refused a new meeting (" +
          Log::quoted(std::get<service::AccountError>(failure).text) +
          platform::localized(") — this recording stays on this Mac"));
      return;
    case MeetingFailure::revoked:
      log(platform::localized("Pindrel: the app was disconnected on the site — this recording stays on this Mac"));
      accountProblem_ = true;
      return;
    case MeetingFailure::retry:
      break;
  }
  // Only the first failure is logged, which keeps a long outage from filling the log with up to 60
  // equal lines.
  if (attempt->count == 0) {
    log("Pindrel: could not create the meeting yet (" + Log::quoted(service::describe(failure)) +
        platform::localized(") — recording on this Mac, will retry"));
  }
  services_.runtime.mainLoop().postAfter(
      kMeetingRetryPause, whileAlive([attempt](RecorderModel& model) {
        if (attempt->recording->uploader()) return;
        // made is the number of failures before this one. The first gives 0 and leads to a second
        // attempt; the sixtieth gives 59, which equals kMeetingAttempts - 1 and ends the search.
        int made = attempt->count++;
        // Must be dropped before the next attempt, which then creates a new meeting and does not
        // listen to the old request.
        attempt->late.reset();
        if (attempt->recording->discarded()) return;
        if (made == kMeetingAttempts - 1) return;
        model.meetingAttempt(attempt);
      }));
}

void RecorderModel::dropMeeting(const std::optional<service::Meeting>& meeting,
                                const std::shared_ptr<service::LateMeeting>& late) {
  if (meeting) {
    log("Recording did not start — cancelling its meeting " + Log::quoted(meeting->target.meetingId));
    services_.uploads.cancel(meeting->target, meeting->key);
  }
  if (late) {
    // The request cannot be taken back here, so its answer is awaited and the meeting cancelled
    // when it comes. A failed request made nothing that would need cancelling.
    late->onResult([weak = weakSelf()](const service::Outcome<service::Meeting>& result) {
      auto alive = weak.lock();
      if (!alive || !result.ok()) return;
      const service::Meeting& made = result.value();
      alive->model->log("Late meeting " + Log::quoted(made.target.meetingId) +
                        " is not needed — cancelling it");
      alive->model->services_.uploads.cancel(made.target, made.key);
    });
  }
}

void RecorderModel::wire(const std::shared_ptr<recording::UploadLink>& uploader,
                         const std::shared_ptr<ModelRecording>& recording) {
  // The recording is captured weakly: it holds the uploader, so a strong reference in the
  // uploader's callback would keep both alive for good.
  uploader->setOnStoppedOnSite([weak = weakSelf(), weakRecording = std::weak_ptr(recording)] {
    auto alive = weak.lock();
    auto stopped = weakRecording.lock();
    // Stops only the recording this uploader belongs to. One that has already ended may still be
    // uploading, and a stop for it must not hit its successor.
    if (!alive || !stopped || alive->model->recording_ != stopped) return;
    alive->model->stop("Stopped on the Pindrel site", true, platform::Duration(0));
  });
}

// ---------------------------------------------------------------------------------------------
// The tick

void RecorderModel::tick() {
  // Levels ten times a second, from the recording only while someone can see them; without one,
  // from the sound check.
  if (recording_) {
    if (panelVisible_) {
      micLevel_ = recording_->micMeter().level;
      callLevel_ = recording_->callMeter().level;
    }
  } else if (soundCheck_) {
    micLevel_ = soundCheck_->micLevel();
    callLevel_ = soundCheck_->callLevel();
  }
  ++slowTick_;
  // Levels move with every tick, while the rest below runs once a second.
  if (slowTick_ % 10 != 0) return;
  if (recording_) watchRecording(recording_);
  updateUploads();
  if (slowTick_ % 30 == 0) {
    Permission before = micPermission_.get();
    refreshPermissions();
    // Catches a permission given in the system settings, where no request callback arrives, and
    // starts a waiting link. If the callback came first, the link is already gone and the call
    // does nothing.
    if (micPermission_.get() != before) {
      log(std::string("Microphone permission: ") + permissionName(micPermission_.get()));
      resumePendingLink();
    }
  }
}

void RecorderModel::watchRecording(const std::shared_ptr<ModelRecording>& recording) {
  const Phase phase = phase_.get();
  const platform::SteadyTime now = services_.runtime.clock().steadyNow();
  if (phase == Phase::recording || phase == Phase::paused) {
    seconds_ = std::chrono::duration_cast<std::chrono::seconds>(recording->duration()).count();
  }

  const recording::TrackWriter::Meter call = recording->callMeter();
  // Counts only while recording and needs more than 60 s without call sound. The comparison below
  // means that a change is logged, not each second of silence.
  bool silentNow = phase == Phase::recording && now - call.lastSoundAt > kCallSilence;
  if (silentNow != silent_.get()) {
    silent_ = silentNow;
    log(silentNow ? "No sound from " + Log::quoted(savedSourceName(recording->source())) +
                        " for a minute"
                  : std::string("Call sound is back"));
  }
  // Sound that arrives proves the permission, so the flag is stored and the setup screen will not
  // ask for it at the next launch.
  if (callPermission_.get() != Permission::ok && call.level > kCallAudioProof) {
    services_.defaults.set("callAudioAllowed", true);
    callPermission_ = Permission::ok;
    log("Call audio works — permission marked as granted");
  }

  checkMicAlive(*recording, now);

  bool tapFailed = recording->callAudioFailed();
  if (tapFailed != callAudioFailed_.get()) callAudioFailed_ = tapFailed;
  if (slowTick_ % 50 == 0) recording->refreshTapIfNeeded();
  if (const auto& at = autoStartedAt_.get();
      at && services_.runtime.clock().wallNow() - *at > kAutoStartMark) {
    autoStartedAt_ = std::nullopt;
  }
  recording::VideoState video = shownVideoState(recording->videoState(),
                                                recording->videoStoppedOnItsOwn());
  if (video != videoState_.get()) videoState_ = video;
  if (slowTick_ % 600 == 0) checkDisk();
  if (slowTick_ % 50 == 0) {
    // After this tick, as its own step on the main loop; it holds the recording while it runs.
    services_.runtime.mainLoop().post([recording] { recording->recheckMeetingWindow(); });
  }
}

void RecorderModel::checkMicAlive(ModelRecording& recording, platform::SteadyTime now) {
  // Silence is expected while paused or muted and must not set off a repair.
  if (phase_.get() != Phase::recording || muted_.get()) return;
  const recording::TrackWriter::Meter mic = recording.micMeter();
  // The longer of two measures counts: with 4 s of digital silence and a last sound 1 s ago,
  // silence is 4 s and a repair follows.
  platform::Duration silence = std::max(recording.micDigitalSilence(), now - mic.lastNonZeroAt);
  if (silence < kMicSilenceRestart) {
    if (micSilent_.get()) {
      micSilent_ = false;
      log("Microphone: sound is back");
    }
    // A restart also sets the last-sound time to now, which is no proof of sound. The counter goes
    // back to 0 only when the microphone was really heard since its start, or the repairs would
    // begin again without end.
    if (recording.micHeardSinceStart() && now - mic.lastNonZeroAt < kMicSoundFresh) {
      micFixAttempts_ = 0;
    }
    return;
  }
  switch (micRepair(micFixAttempts_)) {
    case MicRepair::restart:
      ++micFixAttempts_;
      log(platform::localized("Microphone gives pure silence (macOS is not giving us your voice) — restarting "
                            "capture, try ") +
          std::to_string(micFixAttempts_));
      recording.restartMic();
      // Gives the restarted capture a fresh 3 s before it is judged; without this the next check,
      // a second later, could restart it again.
      recording.setMicLastNonZeroAt(now);
      return;
    case MicRepair::restartWithoutVoiceProcessing:
      // Puts the counter at the value that marks the plain restarts as used up, so the next silent
      // round is judged from there.
      micFixAttempts_ = kMicRestarts;
      log("Microphone still silent — restarting capture once more");
      recording.setMicVoiceProcessing(false);
      recording.setMicLastNonZeroAt(now);
      recording.restartMic();
      return;
    case MicRepair::alarm:
      // The alarm is given once per stretch of silence; micSilent_ blocks repeats until sound has
      // come back and cleared it.
      if (silence < kMicSilenceAlarm || micSilent_.get()) return;
      micSilent_ = true;
      log("YOUR VOICE IS NOT BEING RECORDED: the microphone gives silence even after restarts");
      services_.notifier.micSilent();
      if (showPanel) showPanel();
      return;
  }
}

void RecorderModel::updateUploads() {
  std::shared_ptr<recording::UploadLink> shown = recording_ ? recording_->uploader() : nullptr;
  // Without an upload in the running recording, the most recently stopped one that is still
  // sending is shown.
  if (!shown && !finishing_.empty()) shown = finishing_.back().uploader;
  if (shown) {
    UploadState state = shown->state();
    if (upload_.get() != state) upload_ = state;
    std::int64_t unsent = std::max<std::int64_t>(shown->unsentCount(), 0);
    if (unsentPieces_.get() != unsent) unsentPieces_ = unsent;
  } else if (upload_.get() && phase_.get() != Phase::done) {
    upload_ = std::nullopt;
  }

  // Each stopped recording's upload ends on its own; the oldest is told first.
  for (auto it = finishing_.begin(); it != finishing_.end();) {
    UploadState state = it->uploader->state();
    if (!uploadEnded(state)) {
      ++it;
      continue;
    }
    // Moved out before the erase, which destroys the element and returns the next valid position
    // for the loop.
    FinishingUpload ended = std::move(*it);
    it = finishing_.erase(it);
    lastSaved_ = ended.saved;
    // Only from finishing, and only while no recording began since: any other phase was chosen
    // by the user or belongs to the newer recording.
    if (ended.generation == generation_ && phase_.get() == Phase::finishing && !pendingLink_) {
      phase_ = Phase::done;
    }
    if (state.is(UploadState::Kind::done)) {
      services_.notifier.savedToPindrel(ended.saved.title, ended.saved.meetingURL);
    } else if (ended.saved.file) {
      services_.notifier.saved(ended.saved.title, common::formatMinutes(ended.saved.seconds),
                               *ended.saved.file);
    }
  }
  // From here on heldMeetings() no longer counts these meetings. It runs after the loop above,
  // which keeps its own references to the uploaders.
  std::erase_if(uploads_, [](const HeldUpload& held) { return uploadEnded(held.uploader->state()); });
}

}  // namespace pindrel::model
