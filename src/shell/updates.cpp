/*
 * Drives an update session by turning the updater's calls into model state that the panel shows,
 * and the user's clicks back into replies to the updater. Each step sets the stage and, where the
 * user has a choice, fresh one-shot closures, then presents the panel. Replies that may have to
 * wait are kept in members, so a recording can delay an offer or an install until recordingEnded()
 * picks it up. The userInitiated flag spans a session and decides whether an empty result is shown
 * or acknowledged silently.
 */
#include "shell/updates.h"

#include <regex>

#include "platform/runtime/localization.h"
#include "platform/runtime/paths.h"
#include "platform/updates/app_folder.h"
#include "platform/updates/update_key.h"
#include "shell/host_check.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;
using platform::updates::UpdateChoice;

// How long after a recording ends a deferred update is offered.
constexpr auto kReofferDelay = 2s;

// For every stage but failed, which carries its own text.
UpdateStage stageOf(UpdateStage::Kind kind) { return UpdateStage{kind, {}}; }

}  // namespace

std::string UpdateModel::currentVersion() {
  return platform::updates::currentVersion(platform::updates::runningAppFolder());
}

std::string plainNotes(const std::string& description) {
  // Compiled once, on the first call. The pattern needs at least one character between the
  // brackets, so a bare "<>" stays, as does a "<" that is never closed.
  static const std::regex tag("<[^>]+>");
  const std::string text = std::regex_replace(description, tag, "");
  // A fixed ASCII set, independent of the locale; bytes of multi-byte UTF-8 characters never
  // match, so they are not trimmed away.
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  // For "<p> Faster start </p>" the tags leave " Faster start ", and the trim gives "Faster
  // start". Text of white space alone ends with begin equal to end, which gives an empty string.
  return text.substr(begin, end - begin);
}

// Keeps references only, so all five arguments must outlive this object. No updater exists until
// start() makes one.
Updates::Updates(platform::MainLoop& mainLoop, recording::Log& log, platform::Defaults& defaults,
                 common::PindrelHost& host, UpdatePanelHost& panel)
    : mainLoop_(mainLoop), log_(log), defaults_(defaults), host_(host), panel_(panel) {}

// Runs before any member is destroyed, so a closure called while updater_ is torn down already
// finds the flag false or gone and does not touch this object.
Updates::~Updates() { *alive_ = false; }

std::function<void()> Updates::guarded(std::function<void(Updates&)> body) {
  // Shared rather than captured by value, because a std::function is copied freely: all copies of
  // one closure together run the body once.
  auto used = std::make_shared<bool>(false);
  return [this, alive = std::weak_ptr<bool>(alive_), used, body = std::move(body)] {
    // The weak pointer keeps the closure from prolonging the flag's life. The flag is tested
    // before `this` is used, which may dangle by then.
    const auto living = alive.lock();
    if (!living || !*living || *used) return;
    *used = true;
    body(*this);
  };
}

void Updates::start(bool canUpdate, const StartUpdater& startUpdater) {
  // The reason is stored without being shown; checkForUpdates() presents it if the user asks.
  if (!canUpdate) {
    unavailable_ = platform::localized(
        "This copy doesn't update itself: it runs outside an installed Pindrel Recorder folder, or was built "
        "without an update key.");
    return;
  }
  // updater_ is set only after this call returns. Until then checkForUpdates() finds neither an
  // updater nor a reason and does nothing.
  StartResult result = startUpdater(*this);
  if (auto* error = std::get_if<platform::updates::UpdaterError>(&result)) {
    log_.write("Updates: could not start — " + error->description);
    unavailable_ = platform::localized("Updates could not start: ") + error->description;
    return;
  }
  updater_ = std::move(std::get<std::unique_ptr<platform::updates::SoftwareUpdater>>(result));
  log_.write("Updates: on (" + feedURLString() + "), version " + UpdateModel::currentVersion());
}

void Updates::checkForUpdates() {
  if (updater_) {
    updater_->checkForUpdates();
    return;
  }
  // A menu item that answers nothing leaves the user wondering: the panel says why there is no
  // check.
  if (unavailable_.empty()) return;
  // Borrows the failed stage to show the reason. No session is running, so closing has nothing to
  // cancel or acknowledge and just hides the panel.
  model_.stage = UpdateStage{UpdateStage::Kind::failed, unavailable_};
  model_.onClose = guarded([](Updates& self) { self.panel_.hide(); });
  panel_.present();
}

void Updates::recordingEnded() {
  // A chosen update goes before an offer. The busy state is asked again here, so a call that comes
  // while a recording still runs leaves the reply held for the next one.
  if (readyReply_ && !isBusy()) installNow();
  if (!deferred_ || !foundReply_) return;
  // Cleared before the wait, so a second call within the delay does not post a second offer.
  deferred_ = false;
  mainLoop_.postAfter(kReofferDelay, [this, alive = std::weak_ptr<bool>(alive_)] {
    const auto living = alive.lock();
    // The session may have been dismissed during the wait, which empties foundReply_; then there
    // is nothing left to offer.
    if (!living || !*living || !foundReply_) return;
    // A recording may have begun during the wait: keep waiting for its end.
    if (isBusy()) {
      // Sets the offer up again: the next recordingEnded() starts a new delay.
      deferred_ = true;
      return;
    }
    panel_.present();
  });
}

std::string Updates::feedURLString() { return updateFeedURL(defaults_, host_); }

void Updates::requestAutomaticChecksPermission(std::function<void(bool, bool)> reply) {
  // Answered at once with fixed values; the user is not asked.
  reply(true, false);
}

void Updates::showUserInitiatedUpdateCheck(platform::updates::Cancellation cancellation) {
  // Set before any result arrives, because the later steps read it to decide whether the panel may
  // appear. It stays set until the session is closed, acknowledged or dismissed.
  model_.userInitiated = true;
  model_.stage = stageOf(UpdateStage::Kind::checking);
  model_.onClose = guarded([cancellation](Updates& self) {
    cancellation();
    self.panel_.hide();
  });
  panel_.present();
}

void Updates::showUpdateFound(const platform::updates::AppcastItem& update,
                              platform::updates::UpdateState, platform::updates::Reply reply) {
  const std::string version = update.displayVersion;
  model_.version = version;
  model_.notes = plainNotes(update.description);
  model_.stage = stageOf(UpdateStage::Kind::found);
  // Held in a member instead of in the closures, so that both buttons compete for one reply and
  // dismissUpdateInstallation() can withdraw it from them.
  foundReply_ = std::move(reply);
  model_.onUpdate = guarded([version](Updates& self) {
    self.log_.write("Updates: user chose Update to " + version);
    // The member is emptied before the reply is called, so whatever the call leads back into finds
    // no pending offer, and the reply cannot be given twice.
    if (auto answer = std::exchange(self.foundReply_, nullptr)) answer(UpdateChoice::install);
  });
  model_.onLater = guarded([](Updates& self) {
    self.log_.write("Updates: user chose Later");
    if (auto answer = std::exchange(self.foundReply_, nullptr)) answer(UpdateChoice::dismiss);
    self.panel_.hide();
  });
  // Closing the panel counts as Later. The copy shares the run-once flag, so Later followed by
  // close answers once.
  model_.onClose = model_.onLater;
  log_.write("Updates: version " + version + " is available");
  // Only an offer nobody asked for is held back; a check the user started shows its result even
  // during a recording. The model is complete by now, so the delayed offer needs just present().
  if (isBusy() && !model_.userInitiated.get()) {
    deferred_ = true;
    log_.write("Updates: recording in progress — will offer after Stop");
    return;
  }
  panel_.present();
}

void Updates::showUpdateReleaseNotes(const std::string&) {}

void Updates::showUpdateReleaseNotesFailedToDownload(const platform::updates::UpdaterError&) {}

void Updates::showUpdateNotFound(const platform::updates::UpdaterError&,
                                 platform::updates::Acknowledgement acknowledgement) {
  model_.stage = stageOf(UpdateStage::Kind::upToDate);
  // The session ends here: a later background check must not count as asked for.
  model_.onClose = guarded([acknowledgement](Updates& self) {
    acknowledgement();
    self.model_.userInitiated = false;
    self.panel_.hide();
  });
  if (model_.userInitiated.get()) {
    panel_.present();
  } else {
    // A background check that finds nothing shows no panel, so the close action runs right away to
    // acknowledge the result and end the session.
    model_.onClose();
  }
}

void Updates::showUpdaterError(const platform::updates::UpdaterError& error,
                               platform::updates::Acknowledgement acknowledgement) {
  log_.write("Updates: " + error.description);
  model_.stage = UpdateStage{UpdateStage::Kind::failed, error.description};
  model_.onClose = guarded([acknowledgement](Updates& self) {
    acknowledgement();
    self.model_.userInitiated = false;
    self.panel_.hide();
  });
  // A visible panel counts too: when a download fails after a background offer, the user is
  // looking at it and must see the error.
  if (model_.userInitiated.get() || panel_.isVisible()) {
    panel_.present();
  } else {
    model_.onClose();
  }
}

void Updates::showDownloadInitiated(platform::updates::Cancellation cancellation) {
  // Both counters restart, or the bytes of an earlier download would count towards this one.
  expected_ = 0;
  received_ = 0;
  model_.progress = 0.0;
  model_.stage = stageOf(UpdateStage::Kind::downloading);
  model_.onLater = guarded([cancellation](Updates& self) {
    cancellation();
    self.panel_.hide();
  });
  model_.onClose = model_.onLater;
  panel_.present();
}

void Updates::showDownloadDidReceiveExpectedContentLength(std::uint64_t bytes) { expected_ = bytes; }

void Updates::showDownloadDidReceiveData(std::uint64_t bytes) {
  received_ += bytes;
  // Zero means that no length has been announced, so progress stays where it is and nothing is
  // divided by zero. With 200 bytes expected, 50 received give 0.25, and 230 are capped at 1.0.
  if (expected_ != 0) {
    model_.progress = std::min(1.0, static_cast<double>(received_) / static_cast<double>(expected_));
  }
}

void Updates::showDownloadDidStartExtractingUpdate() {
  model_.stage = stageOf(UpdateStage::Kind::installing);
  // The same progress value now measures extraction, so it starts again from zero.
  model_.progress = 0.0;
}

void Updates::showExtractionReceivedProgress(double fraction) { model_.progress = fraction; }

void Updates::showReadyToInstallAndRelaunch(platform::updates::Reply reply) {
  model_.stage = stageOf(UpdateStage::Kind::installing);
  // Stored before the busy test, so that recordingEnded() can find it if the install has to wait.
  readyReply_ = std::move(reply);
  if (isBusy()) {
    // The relaunch would end the recording: the install waits for its end.
    model_.waitingForRecording = true;
    log_.write("Updates: recording in progress — will install after it ends");
    return;
  }
  installNow();
}

void Updates::installNow() {
  model_.waitingForRecording = false;
  // Logged before the answer, since the answer sets off the relaunch.
  log_.write("Updates: installing and relaunching");
  if (auto answer = std::exchange(readyReply_, nullptr)) answer(UpdateChoice::install);
}

void Updates::showInstallingUpdate(bool, std::function<void()>) {
  model_.stage = stageOf(UpdateStage::Kind::installing);
}

void Updates::showUpdateInstalledAndRelaunched(bool, platform::updates::Acknowledgement acknowledgement) {
  acknowledgement();
  panel_.hide();
}

void Updates::showUpdateInFocus() { panel_.present(); }

// Ends the session from the updater's side: pending replies are dropped without being called. A
// delayed offer still in the main loop then finds foundReply_ empty and stays silent.
void Updates::dismissUpdateInstallation() {
  model_.userInitiated = false;
  model_.waitingForRecording = false;
  foundReply_ = nullptr;
  readyReply_ = nullptr;
  deferred_ = false;
  panel_.hide();
}

bool applicationCanUpdate() {
  return platform::updates::canUpdate(platform::updates::runningAppFolder(),
                                      platform::updates::builtInUpdateKey());
}

Updates::StartUpdater realUpdaterStart(platform::Runtime& runtime, platform::HttpSession& http,
                                       platform::Defaults& defaults,
                                       platform::updates::QuitAndRelaunch quitAndRelaunch) {
  // Runtime, session and defaults are captured by reference and must still exist when the returned
  // function runs; the quit path is copied.
  return [&runtime, &http, &defaults, quitAndRelaunch](Updates& self) -> Updates::StartResult {
    auto folder = platform::updates::runningAppFolder();
    if (!folder) return platform::updates::UpdaterError{"the application does not run from its folder"};
    platform::updates::UpdaterSettings settings;
    settings.app = std::move(*folder);
    settings.publicKey = platform::updates::builtInUpdateKey();
    settings.downloadFolder = platform::paths::cacheHome() / platform::paths::kAppFolder / "Updates";
    // The same object is passed twice, once as the driver and once as the delegate.
    auto updater = std::make_unique<platform::updates::Updater>(runtime, http, defaults, std::move(settings),
                                                                self, self, quitAndRelaunch);
    // On failure the local updater is destroyed on return and only the error reaches start().
    if (auto error = updater->start()) return *error;
    return std::unique_ptr<platform::updates::SoftwareUpdater>(std::move(updater));
  };
}

}  // namespace pindrel::shell
