/*
 * Builds the application's parts, connects them by callbacks and runs the Qt event loop until the
 * quit flow ends it. run() first claims the single instance, handing its links over if another
 * copy holds the claim; then it makes Parts, the quit flow and the signal watch, and calls
 * startUp(), which makes the windows, the tray item, the mover and the updater. Model changes come
 * back through subscriptions that refresh the taskbar entry and the tray title. Menu, signals,
 * session end, a finished move and an installed update all go through quit(), whose last hook
 * starts a pending update and leaves the loop.
 */
#include "shell/application.h"

#include <fcntl.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <QApplication>
#include <QCursor>
#include <QSessionManager>
#include <QDBusConnection>
#include <QMenu>
#include <QSocketNotifier>
#include <fstream>
#include <sstream>

#include "common/log.h"
#include "model/browser_tabs.h"
#include "model/engine_services.h"
#include "model/finder_reveal.h"
#include "model/recorder_model.h"
#include "platform/desktop/browser_tabs.h"
#include "platform/desktop/desktop_entry.h"
#include "platform/desktop/file_manager.h"
#include "platform/desktop/login_items.h"
#include "platform/desktop/permissions.h"
#include "platform/desktop/processes.h"
#include "platform/runtime/localization.h"
#include "platform/screen/screen.h"
#include "platform/updates/app_folder.h"
#include "recording/recording_files.h"
#include "service/host_probe.h"
#include "shell/app_mover.h"
#include "shell/app_rules.h"
#include "shell/desktop_notifier.h"
#include "shell/main_menu.h"
#include "shell/modes/mode_recording.h"
#include "shell/panel_host.h"
#include "shell/panel_window.h"
#include "shell/quit_flow.h"
#include "shell/scheme_hook.h"
#include "shell/services.h"
#include "shell/single_instance.h"
#include "shell/source_menu.h"
#include "shell/status_item.h"
#include "shell/update_view.h"
#include "shell/updates.h"
#include "ui/qt_main_loop.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstIconCheck = 2s;
// PINDREL_AUTO_MOVE: how long after start-up the move is made without waiting for the user.
constexpr auto kAutoMoveDelay = 2s;
// Repeated because a tray can appear or vanish while the application runs.
constexpr auto kIconCheckInterval = 10s;

// A signal handler gets no context pointer, so the pipe is global: the handler writes to [1], and
// the notifier made in watchSignals() reads from [0].
int signalPipe[2] = {-1, -1};

// Does nothing but write, one of the calls POSIX permits in a handler; the quit itself happens in
// the event loop. If the pipe is full the byte is lost, but the unread ones already wake the loop.
void onSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

// A file that cannot be opened gives empty text, from which systemDescription makes plain "Linux".
std::string readText(const char* file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Empty when uname fails; systemDescription then leaves the kernel out.
std::string kernelRelease() {
  utsname name{};
  return ::uname(&name) == 0 ? name.release : "";
}

}  // namespace

// The process-wide parts, in the order they depend on each other (they go in reverse).
struct Application::Parts {
  ui::QtMainLoop loop{platform::systemClock()};
  Services services{loop};
  ModeRecordingWorld world{services.runtime(), services.log()};
  // Members are initialised in the order of their declaration, and this one already calls into
  // services and world, so it must stay below both. The same holds for the members that follow and
  // name earlier ones.
  service::Uploader::Services uploads = services.uploaderServices(world.services().afterUpload);
  QDBusConnection bus = QDBusConnection::sessionBus();
  model::EngineRecordingFactory recordings{world.services(), &world.rebuilder()};
  model::AccountMeetings meetings{services.account()};
  model::UploaderStatics statics{uploads};
  model::HardwareProcessList processes{world.queries()};
  model::EngineSoundChecks soundChecks{world.services()};
  // Screen capture is allowed where the X display opens.
  std::unique_ptr<platform::Permissions> desktopPermissions = platform::makePulsePermissions([this] {
    platform::ScreenCapture* screen = world.services().screen;
    return screen != nullptr && screen->captureAllowed();
  });
  model::DesktopPermissionSource permissions{*desktopPermissions, services.runtime()};
  DesktopNotifier notifier{bus, services.log(), services.workspace()};
  platform::DesktopFileManager fileManager;
  model::FinderReveal reveal{fileManager};
  platform::SessionFileTabReader tabReader;
  model::BrowserTabs browserTabs{services.runtime(), tabReader, recording::AudioQueries::systemIdentity()};
  // The constructor below makes the model, run() sets instance and quit, and startUp() with the
  // functions it calls makes the other pointers. Until then they are empty, and a callback that
  // uses them must not run.
  std::unique_ptr<model::RecorderModel> model;
  std::unique_ptr<SingleInstance> instance;
  std::unique_ptr<PanelController> panel;
  std::unique_ptr<PanelHost> panelHost;
  std::unique_ptr<StatusItemController> status;
  // Tied to the executable running now. After a move the installed copy therefore has to register
  // itself, which is why AppMover clears "loginItemSet".
  platform::XdgLoginItem loginItem{platform::updates::runningExecutable()};
  service::HostProbe probe{services.host(), services.session(), services.log()};
  std::unique_ptr<platform::Timer> probeTimer;
  std::unique_ptr<platform::Timer> iconTimer;
  std::vector<platform::Subscription> watches;
  std::unique_ptr<QuitFlow> quit;
  std::unique_ptr<MoverSystem> moverSystem;
  std::unique_ptr<AppMover> mover;
  UpdatePanel updatePanel;
  std::unique_ptr<platform::PortalAppearance> appearance;
  std::unique_ptr<SchemeHook> scheme;
  std::unique_ptr<Updates> updates;
  std::filesystem::path relaunch;  // an installed update, started once this copy has quit

  Parts() {
    // This hook and others capture the address of Parts, so the object must not be moved;
    // Application holds it through a unique_ptr.
    world.services().makeUpload = [this](const common::UploadTarget& target, const std::string& key,
                                          const std::filesystem::path& dir) {
      return std::static_pointer_cast<recording::UploadLink>(service::Uploader::create(uploads, target, key, dir));
    };
    // The sources are set here because the detector is then moved into the model and is out of
    // reach for this code.
    auto detector = std::make_unique<model::CallDetector>(services.runtime(), services.log());
    detector->myPID = ::getpid();
    detector->processSource = [this] { return world.queries().processes(); };
    detector->tabSource = browserTabs.source();
    model = std::make_unique<model::RecorderModel>(
        model::RecorderModel::Services{services.runtime(), services.defaults(), services.log(), recordings,
                                       meetings, statics, processes, notifier, reveal, services.workspace(),
                                       services.host(), recording::files::tracksFolder(), &permissions,
                                       &soundChecks},
        std::move(detector));
    // Set last because the two need each other: the model is given the address of permissions when
    // it is made, and this hook asks the model.
    permissions.maxAge = [this] { return model->micAnswerMaxAge(); };
  }

  // This body runs before the members are destroyed, so the order here overrides the reverse order
  // of declaration. panelHost goes before panel and model because it was built on the panel's view
  // and on the model. services.shutdown() comes after them, while loop and world still exist.
  ~Parts() {
    scheme.reset();  // before the windows it hands the scheme to
    appearance.reset();
    updates.reset();  // its updater may still use the HTTP session
    status.reset();
    panelHost.reset();
    panel.reset();
    model.reset();
    services.shutdown();
  }

  // A snapshot taken each time the menu entries are built, so no part has to tell the menu about
  // changes.
  MainMenuState menuState() {
    MainMenuState state;
    state.phase = model->phase();
    state.connected = services.account().isConnected();
    state.email = services.account().email();
    state.micUID = model->micUID();
    state.inputs = world.queries().inputDevices();
    state.recordVideo = model->recordVideo();
    state.autoRecord = model->autoRecord();
    state.keepLocalCopy = model->keepLocalCopy();
    state.alwaysInDock = model->alwaysInDock();
    state.menuIconHidden = model->menuIconHidden();
    // Asks the login item itself. The "loginItemSet" default would not do, as it records that a
    // registration was tried, not that it is on.
    state.openAtLogin = loginItem.status() == platform::LoginItem::Status::enabled;
    state.version = platform::updates::currentVersion(platform::updates::runningAppFolder());
    return state;
  }
};

Application::Application(std::vector<std::string> argv) : argv_(std::move(argv)) {
  launchedAtLogin_ = platform::takeLoginLaunchMark();
}

Application::~Application() = default;

int Application::run() {
  // The application lives on in the tray with its panel closed; the loop ends through
  // QApplication::exit in the last quit hook.
  QApplication::setQuitOnLastWindowClosed(false);
  const auto links = linksFromArguments(argv_);
  // Claimed before anything else is made: a second start only hands over, and leaves the running
  // instance's log, keychain and audio server alone.
  auto instance = std::make_unique<SingleInstance>();
  const auto role = instance->claim(links);
  if (role == SingleInstance::Role::handedOver) return 0;
  parts_ = std::make_unique<Parts>();
  parts_->instance = std::move(instance);
  if (role == SingleInstance::Role::failed) {
    parts_->services.log().write("Could not claim the single-instance socket — running without it");
  }
  parts_->instance->onLink = [this](const std::string& link) { handleLink(link); };
  // A quit under way is not interrupted by a second start: the panel stays as it is.
  parts_->instance->onReopen = [this] {
    if (!parts_->quit->quitting()) parts_->panel->show();
  };
  // The hooks in order: read the current phase, stop the recording, release the instance claim,
  // and finish. They look through parts_ when called, so the flow can be made before startUp().
  parts_->quit = std::make_unique<QuitFlow>(
      parts_->loop, QuitFlow::Hooks{[this] { return parts_->model->phase().get(); },
                                    [this] { parts_->model->stop("app quit", true, platform::Duration(0)); },
                                    // A relaunch (after a move, say) becomes the running instance.
                                    [this] { parts_->instance->release(); },
                                    [this] {
                                      // Started before exit(0), since the loop and then the parts
                                      // end after it.
                                      relaunchUpdate();
                                      parts_->services.log().write("Pindrel Recorder quit");
                                      QApplication::exit(0);
                                    }});
  // Watched before startUp(), so a signal that arrives during it waits in the pipe until the event
  // loop reads it.
  watchSignals();
  startUp();
  // Links from this process's own command line; those of later starts arrive through onLink. Both
  // end in handleLink().
  for (const auto& link : links) handleLink(link);
  const int status = QApplication::exec();
  return status;
}

// The order matters: the panel exists before its host, the watches are in place before
// model.start(), and the offer and the updates come after it. Callbacks capture this and look
// parts up when called, so they may name parts made further down, as the menu does with updates.
void Application::startUp() {
  Parts& p = *parts_;
  auto& log = p.services.log();
  auto& model = *p.model;
  const std::string version = platform::updates::currentVersion(platform::updates::runningAppFolder());
  log.write(banner(version, systemDescription(readText("/etc/os-release"), kernelRelease()), launchedAtLogin_,
                   platform::updates::runningExecutable().string()));
  // A failure is logged and start-up goes on.
  if (auto failure = platform::installSchemeHandler(platform::updates::runningExecutable())) {
    log.write("Links: could not register as the pindrel: handler — " + recording::Log::quoted(*failure));
  }
  p.notifier.setup();

  auto view = std::make_unique<panel::PanelView>();
  // Kept because the controller takes ownership of the view in the next step; the reference holds
  // for as long as p.panel does.
  panel::PanelView& panelView = *view;
  p.panel = std::make_unique<PanelController>(std::move(view));
  // Light or dark as the desktop's setting says, now and at each change.
  p.appearance = std::make_unique<platform::PortalAppearance>(p.services.runtime().mainLoop());
  p.scheme = std::make_unique<SchemeHook>(*p.appearance);
  p.scheme->follow([this](bool dark) { parts_->services.log().write(dark ? "Appearance: dark" : "Appearance: light"); });
  p.scheme->follow([&panelView](bool dark) { panelView.setDark(dark); });
  p.scheme->follow([this](bool dark) { parts_->updatePanel.setDark(dark); });
  model.showPanel = [this] { parts_->panel->show(); };
  model.hidePanel = [this] { parts_->panel->hide(); };
  // Copied into both the panel host's hook and the status item, since this local ends with
  // startUp(). It captures nothing but this, and each call builds the entries from a new
  // menuState().
  const auto menu = [this] {
    return mainMenuEntries(parts_->menuState(), [this](MainMenuAction action, const auto& device) {
      Parts& q = *parts_;
      switch (action) {
        case MainMenuAction::stop: q.model->stop("Stop pressed (menu)", true, platform::Duration(0)); break;
        case MainMenuAction::startFromApp: q.model->startFromApp(); break;
        case MainMenuAction::recordLocally:
          q.model->manualStart(std::nullopt, std::nullopt, "Start recording pressed", std::nullopt, false);
          break;
        case MainMenuAction::selectMic: q.model->selectMic(device); break;
        case MainMenuAction::toggleVideo: q.model->setRecordVideo(!q.model->recordVideo()); break;
        case MainMenuAction::toggleAutoRecord: q.model->setAutoRecord(!q.model->autoRecord()); break;
        case MainMenuAction::toggleKeepCopy: q.model->setKeepLocalCopy(!q.model->keepLocalCopy()); break;
        case MainMenuAction::openRecordingsFolder: {
          std::error_code error;
          // Makes the folder if it does not exist yet, so that there is something to open. The
          // error is not examined.
          std::filesystem::create_directories(recording::files::recordingsFolder(), error);
          q.reveal.openFolder(recording::files::recordingsFolder());
          break;
        }
        case MainMenuAction::openLog: q.reveal.showFile(q.services.log().path()); break;
        case MainMenuAction::permissions:
          q.model->setPhase(model::Phase::setup);
          if (q.model->showPanel) q.model->showPanel();
          break;
        case MainMenuAction::toggleDock: q.model->setAlwaysInDock(!q.model->alwaysInDock()); break;
        case MainMenuAction::toggleOpenAtLogin: {
          // Reads the real state at the moment of the click, not the one shown when the menu was
          // built.
          const bool on = q.loginItem.status() == platform::LoginItem::Status::enabled;
          const auto failure = on ? q.loginItem.unregisterItem() : q.loginItem.registerItem();
          q.services.log().write(failure ? "Open at login: " + recording::Log::quoted(*failure)
                                         : std::string("Open at login: ") + (on ? "off" : "on"));
          break;
        }
        case MainMenuAction::connect: q.services.account().connect(); break;
        case MainMenuAction::disconnect: q.services.account().disconnect(); break;
        case MainMenuAction::checkForUpdates: q.updates->checkForUpdates(); break;
        case MainMenuAction::about: q.panel->show(); break;
        case MainMenuAction::quit: quit(); break;
      }
    });
  };
  p.panelHost = std::make_unique<PanelHost>(
      panelView, model, p.services.account().email(), p.reveal, recording::files::recordingsFolder(),
      PanelHost::Hooks{[this] { parts_->services.account().connect(); },
                       [menu] { ui::makeQMenu(menu())->exec(QCursor::pos()); },
                       [this] {
                         Parts& q = *parts_;
                         showSourceMenu(*q.model, q.world.services().screen, q.world.services().ownBundleID);
                       },
                       [this] { moveToApplications(); },
                       [this](bool neverAgain) {
                         if (const auto folder = platform::updates::runningAppFolder()) {
                           parts_->mover->decline(neverAgain, folder->root);
                         }
                       }});
  p.status = std::make_unique<StatusItemController>(p.bus, p.loop, menu, [this] {
    if (parts_->panel->isVisible()) parts_->panel->hide();
    else parts_->panel->show();
  });
  // Three things follow the panel's visibility: the model's own flag, the sound check and the
  // taskbar entry. The model is told first, before updateSoundCheck() is called on it.
  p.panel->onVisibilityChange = [this](bool visible) {
    Parts& q = *parts_;
    q.model->setPanelVisible(visible);
    q.model->updateSoundCheck();
    updateDock();
    auto& defaults = q.services.defaults();
    // The hint comes when the panel is hidden while the tray icon is thought visible, since it
    // points at that icon. The stored flag makes it appear once, not once per launch.
    if (!visible && !menuIconHidden_ && !defaults.boolValue("menuBarHintShown", false)) {
      defaults.set("menuBarHintShown", true);
      q.status->showHint(platform::localized("Pindrel lives here, in the menu bar"));
    }
  };
  // Posted, so that both calls read the model after the phase change has finished rather than from
  // inside it.
  p.watches.push_back(model.phase().subscribe([this](const model::Phase&) {
    parts_->loop.post([this] {
      updateDock();
      parts_->model->updateSoundCheck();
    });
  }));
  // Reads both values from the model whichever of them changed, so the two watches below and the
  // direct call after model.start() can share it.
  const auto title = [this] {
    parts_->status->update(trayPhase(parts_->model->phase()), parts_->model->seconds());
  };
  p.watches.push_back(model.phase().subscribe([title](const model::Phase&) { title(); }));
  p.watches.push_back(model.seconds().subscribe([title](const std::int64_t&) { title(); }));
  setUpLoginItem();
  model.start();
  title();
  if (showPanelAtStart(launchedAtLogin_, model.phase())) p.panel->show();
  offerMove();
  startUpdates();
  p.probeTimer = p.probe.startProbing(p.services.runtime());
  p.services.account().refresh();
  p.loop.postAfter(kFirstIconCheck, [this] { checkMenuIcon(); });
  // The timer's interval is 10 s, so the single check posted above gives an earlier first answer,
  // 2 s after start-up.
  p.iconTimer = std::make_unique<platform::Timer>(p.loop, platform::systemClock(), kIconCheckInterval,
                                                  [this] { checkMenuIcon(); });
  p.watches.push_back(model.alwaysInDock().subscribe([this](const bool&) {
    parts_->loop.post([this] { updateDock(); });
  }));
}

// The mover is made even when no offer follows, because ejecting a medium, declining and moving
// all need it.
void Application::offerMove() {
  Parts& p = *parts_;
  p.moverSystem = makeLinuxMoverSystem(
      [this] { quit(); }, [this](const std::filesystem::path& item) { parts_->reveal.showFile(item); },
      // The installed copy must find the single-instance claim free, or it would hand over and end.
      [this] { parts_->instance->release(); });
  p.mover = std::make_unique<AppMover>(*p.moverSystem, p.services.defaults(), p.services.log(),
                                       p.services.runtime());
  // A copy relaunched from a removable medium ejects it.
  p.mover->ejectIfAsked(argv_);
  const auto folder = platform::updates::runningAppFolder();
  if (!folder || !p.mover->shouldOffer(folder->root)) return;
  p.model->setMoveOffer(true);
  // The offer is made in the window, so the panel is shown even after a login launch, for which
  // showPanelAtStart may have kept it hidden.
  p.panel->show();
  // The variable's presence is enough; its value is not read.
  if (std::getenv("PINDREL_AUTO_MOVE") != nullptr) {
    p.loop.postAfter(kAutoMoveDelay, [this] { moveToApplications(); });
  }
}

// The result of move() needs no handling here: on success it posts the quit itself, and on failure
// AppMover has logged the reason and revealed the folder. The checks are made at call time because
// the delayed automatic move may fire after a quit has begun.
void Application::moveToApplications() {
  Parts& p = *parts_;
  const auto folder = platform::updates::runningAppFolder();
  if (!folder || !p.mover || p.quit->quitting()) return;
  p.mover->move(folder->root);
}

void Application::startUpdates() {
  Parts& p = *parts_;
  p.updates = std::make_unique<Updates>(p.loop, p.services.log(), p.services.defaults(), p.services.host(),
                                        p.updatePanel);
  p.updatePanel.setModel(p.updates->model());
  // Asked when the updater wants to know, so it gets the phase of that moment.
  p.updates->isBusy = [this] { return recordingInProgress(parts_->model->phase()); };
  p.watches.push_back(p.model->phase().subscribe([this](const model::Phase& phase) {
    // Posted: an install started from inside the model's phase change would quit under it.
    if (recordingHasEnded(phase)) parts_->loop.post([this] { parts_->updates->recordingEnded(); });
  }));
  p.updates->start(applicationCanUpdate(),
                   realUpdaterStart(p.services.runtime(), p.services.session(), p.services.defaults(),
                                    [this](const std::filesystem::path& executable) {
                                      // Stored before quit(), because the last quit hook reads it
                                      // in relaunchUpdate().
                                      parts_->relaunch = executable;
                                      quit();
                                    }));
}

// An empty path means an ordinary quit with nothing to start.
void Application::relaunchUpdate() {
  Parts& p = *parts_;
  if (p.relaunch.empty()) return;
  // The new copy must find the single-instance claim free, or it would hand over and end.
  p.instance->release();
  p.services.log().write(platform::startDetached(p.relaunch, {})
                             ? "Updates: started " + recording::Log::quoted(p.relaunch.string())
                             : "Updates: could not start " + recording::Log::quoted(p.relaunch.string()));
}

// Works the policy out anew from all four inputs, so callers need not know the previous one. Each
// input has its trigger: phase and alwaysInDock through watches, visibility through
// onVisibilityChange, and the tray icon through checkMenuIcon().
void Application::updateDock() {
  Parts& p = *parts_;
  const auto policy = dockPolicy(p.model->phase(), p.panel->isVisible(), p.model->alwaysInDock(), menuIconHidden_);
  p.panel->setTaskbarEntry(policy == DockPolicy::regular);
}

void Application::checkMenuIcon() {
  Parts& p = *parts_;
  const bool hidden = p.status->isHidden();
  if (hidden == menuIconHidden_) return;
  // Stored before updateDock(), which reads this member. The early return above keeps the log to
  // one line per change instead of one per check.
  menuIconHidden_ = hidden;
  p.services.log().write(hidden ? "Menu bar icon is hidden (no tray on this desktop) — keeping Pindrel in the taskbar"
                                : "Menu bar icon is visible again");
  p.model->setMenuIconHidden(hidden);
  updateDock();
}

// Makes one attempt and remembers that it was made. Because the flag stays set, a user who turns
// the item off in the menu does not find it on again at the next launch.
void Application::setUpLoginItem() {
  Parts& p = *parts_;
  auto& defaults = p.services.defaults();
  if (defaults.boolValue("loginItemSet", false)) return;
  // Set before the attempt: a registration that fails is not tried again at later launches.
  defaults.set("loginItemSet", true);
  if (auto failure = p.loginItem.registerItem()) {
    p.services.log().write("Open at login: could not turn on — " + recording::Log::quoted(*failure));
  } else {
    p.services.log().write("Open at login: on");
  }
}

// Takes links from this process's command line and from later starts alike, so the check for
// quitting covers both.
void Application::handleLink(const std::string& link) {
  auto& log = parts_->services.log();
  if (parts_->quit->quitting()) {
    // Quitting has begun: a link must not start a recording that the quit would not wait for.
    log.write("Link ignored while quitting: " + recording::Log::quoted(link));
    return;
  }
  // Before the model's start the link waits in its queue.
  parts_->model->handle(link);
}

void Application::quit() { parts_->quit->request(); }

void Application::watchSignals() {
  // Non-blocking at both ends: the handler must not wait on a full pipe, and the reading loop
  // below must end once the pipe is empty. If no pipe can be made, no handler is installed and the
  // signals keep their default action.
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  struct sigaction action {};
  action.sa_handler = onSignal;
  ::sigemptyset(&action.sa_mask);
  // Interrupted system calls that can be restarted resume instead of failing with EINTR.
  action.sa_flags = SA_RESTART;
  // SIGHUP: the session's terminal or login ending.
  for (int number : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(number, &action, nullptr);
  signals_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
  connect(signals_, &QSocketNotifier::activated, this, [this] {
    char drain[16];
    // Empties the pipe, since the notifier fires again while unread bytes remain. Several signals
    // in quick succession thus become one quit request.
    while (::read(signalPipe[0], drain, sizeof drain) > 0) {
    }
    quit();
  });
  // Qt emits this when the session manager ends the session; the request takes the same path as
  // the signals.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { quit(); });
}

}  // namespace pindrel::shell
