/*
 * Turns value changes into view states and panel actions into calls. Each watched value only
 * starts a zero-delay timer; when the event loop gets to it, refresh() builds one state from the
 * model and the e-mail, while the level meters go by a lighter path of their own. In the other
 * direction the view's onAction leads to run(), and what its calls change in the model comes back
 * to the view through the same watches.
 */
#include "shell/panel_host.h"

#include "panel/panel_rules.h"
#include "panel/panel_state.h"

namespace pindrel::shell {
namespace {

using panel::PanelAction;

}  // namespace

PanelHost::PanelHost(panel::PanelView& view, model::RecorderModel& model,
                     const platform::Published<std::optional<std::string>>& email, model::Reveal& reveal,
                     std::filesystem::path recordingsFolder, Hooks hooks)
    : view_(view), model_(model), email_(email), reveal_(reveal),
      recordingsFolder_(std::move(recordingsFolder)), hooks_(std::move(hooks)) {
  // With an interval of 0 the timer fires once, on the next turn of the event loop, so ten values
  // changed in one go still cost one refresh().
  refreshSoon_.setSingleShot(true);
  refreshSoon_.setInterval(0);
  QObject::connect(&refreshSoon_, &QTimer::timeout, [this] { refresh(); });
  levelsSoon_.setSingleShot(true);
  levelsSoon_.setInterval(0);
  QObject::connect(&levelsSoon_, &QTimer::timeout,
                   [this] { view_.setLevels(model_.micLevel(), model_.callLevel()); });

  // Generic because the values differ in type; the new value itself is ignored, since refresh()
  // reads everything afresh. The subscription is kept in watches_ for the host's life.
  const auto watch = [this](const auto& published) {
    watches_.push_back(published.subscribe([this](const auto&) { scheduleRefresh(); }));
  };
  const model::RecorderModel& m = model_;
  watch(m.phase());
  watch(m.moveOffer());
  watch(m.micPermission());
  watch(m.callPermission());
  watch(m.screenPermission());
  watch(m.recordVideo());
  watch(m.screenHelp());
  watch(m.title());
  watch(m.seconds());
  watch(m.muted());
  watch(m.source());
  watch(m.silent());
  watch(m.callAudioFailed());
  watch(m.micSilent());
  watch(m.callOffer());
  watch(m.accountProblem());
  watch(m.callEndingIn());
  watch(m.menuIconHidden());
  watch(m.autoRecord());
  watch(m.autoStartedAt());
  watch(m.lastSaved());
  watch(m.upload());
  watch(m.unsentPieces());
  watch(m.finishingUploadTotal());
  watch(m.videoState());
  watch(m.lowDiskGB());
  watch(email_);
  // The setup screen starts a source's meter as soon as its permission changes (to ok, say);
  // a permission set again to what it was is no change.
  const auto permissionWatch = [this](model::Permission& seen) {
    // `seen` refers to the member seenMic_ or seenCall_, so it stays valid after the constructor
    // returns. It is brought up to date outside setup as well, so that a later repeat of the same
    // value is still recognised.
    return [this, &seen](const model::Permission& now) {
      if (now == seen) return;
      seen = now;
      if (model_.phase() == model::Phase::setup && !model_.moveOffer()) model_.updateSoundCheck();
    };
  };
  // Filled before the subscriptions below, which compare against them.
  seenMic_ = m.micPermission();
  seenCall_ = m.callPermission();
  watches_.push_back(m.micPermission().subscribe(permissionWatch(seenMic_)));
  watches_.push_back(m.callPermission().subscribe(permissionWatch(seenCall_)));
  watches_.push_back(m.micLevel().subscribe([this](const float&) { scheduleLevels(); }));
  watches_.push_back(m.callLevel().subscribe([this](const float&) { scheduleLevels(); }));

  view_.onAction = [this](PanelAction action) { run(action); };
  view_.onTitleEdited = [this](const std::string& title) { model_.setTitle(title); };
  refresh();
}

PanelHost::~PanelHost() {
  // The view lives longer than the host, and both callbacks hold `this`; left in place, a click
  // after this point would call into a destroyed object.
  view_.onAction = nullptr;
  view_.onTitleEdited = nullptr;
}

void PanelHost::refresh() {
  // A pending timer would only hand over again what is handed over here, so both are stopped.
  refreshSoon_.stop();
  levelsSoon_.stop();
  view_.setState(panel::panelStateOf(model_, email_.get()));
}

void PanelHost::scheduleRefresh() {
  // Changes that come while the timer is pending join the refresh already on its way.
  if (!refreshSoon_.isActive()) refreshSoon_.start();
}

void PanelHost::scheduleLevels() {
  // A whole refresh on its way carries the levels too.
  if (!refreshSoon_.isActive() && !levelsSoon_.isActive()) levelsSoon_.start();
}

void PanelHost::run(PanelAction action) {
  model::RecorderModel& m = model_;
  // The two stop actions differ only in the reason they give.
  const auto stopByUser = [&m](const char* reason) { m.stop(reason, true, platform::Duration(0)); };
  switch (action) {
    case PanelAction::more:
      if (hooks_.showMainMenu) hooks_.showMainMenu();
      break;
    case PanelAction::hide:
      if (m.hidePanel) m.hidePanel();
      break;
    case PanelAction::record:
      // `offer` is a copy, so it still holds the call after setCallOffer(std::nullopt) has emptied
      // the model's own.
      if (const auto offer = m.callOffer().get()) {
        // Cleared first: while the meeting is asked for, the screen no longer offers the call.
        m.setCallOffer(std::nullopt);
        m.autoStart(*offer, true);
      } else {
        m.startFromApp();
      }
      break;
    case PanelAction::keepRecording:
      m.keepRecording();
      break;
    case PanelAction::stopNow:
      stopByUser("Stop pressed after the call ended");
      break;
    case PanelAction::toggleMute:
      m.toggleMute();
      break;
    case PanelAction::stop:
      stopByUser("Stop pressed");
      break;
    case PanelAction::togglePause:
      m.togglePause();
      break;
    case PanelAction::chooseSource:
    case PanelAction::statusChooseSource:
      if (hooks_.showSourceMenu) hooks_.showSourceMenu();
      break;
    case PanelAction::allowMic:
      m.allowMic();
      break;
    case PanelAction::allowCallAudio:
      m.allowCallAudio();
      break;
    case PanelAction::allowScreen:
    case PanelAction::statusAllowScreen:
      m.allowScreen();
      break;
    case PanelAction::startFromSetup:
      m.finishSetupIfReady();
      m.startFromApp();
      break;
    case PanelAction::statusAlwaysRecord:
      // The offer may have gone since the line was drawn: then nothing changes.
      if (const auto offer = m.callOffer().get()) {
        m.setCallOffer(std::nullopt);
        m.setAutoRecord(true);
        m.autoStart(*offer, true);
      }
      break;
    case PanelAction::statusNotNow:
      m.dismissOffer();
      break;
    case PanelAction::statusConnect:
      if (hooks_.connect) hooks_.connect();
      break;
    case PanelAction::statusFixMicrophone:
      m.openSettings(platform::SettingsPane::microphone);
      break;
    case PanelAction::statusAllowCallAudio:
      m.openSettings(platform::SettingsPane::callAudio);
      break;
    case PanelAction::statusDontRecord:
      m.dontRecord();
      break;
    case PanelAction::closeDone:
      m.setPhase(model::Phase::ready);
      if (m.hidePanel) m.hidePanel();
      break;
    case PanelAction::donePrimary: {
      // Decided from the values of this moment, not of the last paint.
      const auto state = panel::panelStateOf(m, email_.get());
      switch (panel::doneContent(state).primary) {
        case panel::DonePrimary::openMeeting:
          m.openMeeting();
          break;
        case panel::DonePrimary::revealFile:
          // Reads through lastSaved and its file without a check, so doneContent() may choose
          // revealFile only for a state that holds both.
          reveal_.showFile(*state.lastSaved->file);
          break;
        case panel::DonePrimary::openRecordingsFolder: {
          // The folder may not exist yet. A failure to create it goes into the error code instead
          // of an exception, and the folder is asked for all the same.
          std::error_code ignored;
          std::filesystem::create_directories(recordingsFolder_, ignored);
          reveal_.openFolder(recordingsFolder_);
          break;
        }
      }
      break;
    }
    case PanelAction::moveToApplications:
      m.setMoveOffer(false);
      if (hooks_.moveToApplications) hooks_.moveToApplications();
      break;
    case PanelAction::moveNotNow:
    case PanelAction::moveDontAskAgain:
      m.setMoveOffer(false);
      // Both refusals share this path; the hook gets true only for moveDontAskAgain.
      if (hooks_.declineMove) hooks_.declineMove(action == PanelAction::moveDontAskAgain);
      break;
  }
}

}  // namespace pindrel::shell
