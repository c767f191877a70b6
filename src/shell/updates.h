#pragma once
// The update driver: starts the software updater, gives it the feed's address, and answers every
// screen of an update session through the update model, which the update panel shows. An update
// that a background check finds while a recording runs waits for the recording's end; so does
// the install of an update chosen during a recording, because the relaunch would end it.
//
// Threading: main thread only, like the updater's calls; the two delays run on the main loop.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "common/log.h"
#include "common/pindrel_host.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/published.h"
#include "platform/updates/updater.h"

namespace pindrel::shell {

struct UpdateStage {
  enum class Kind { failed, checking, found, downloading, installing, upToDate };
  Kind kind = Kind::checking;
  std::string failure;  // for failed
  bool operator==(const UpdateStage&) const = default;
};

// The update panel's state. Main thread only.
class UpdateModel {
 public:
  platform::Published<UpdateStage> stage;
  platform::Published<std::string> version;
  platform::Published<std::string> notes;
  platform::Published<double> progress;
  platform::Published<bool> userInitiated;
  // The user chose the update during a recording: it installs when the recording has ended.
  platform::Published<bool> waitingForRecording;

  std::function<void()> onUpdate;
  std::function<void()> onLater;
  std::function<void()> onClose;

  // The running application folder's short version, else "dev".
  static std::string currentVersion();
};

// The release notes as plain text: every "<...>" tag removed, white space trimmed at both ends;
// entities stay as written.
std::string plainNotes(const std::string& description);

// The update panel's window, as the driver uses it.
class UpdatePanelHost {
 public:
  virtual ~UpdatePanelHost() = default;
  // Shows the panel (built once, then reused), centred and 80 points above the centre.
  virtual void present() = 0;
  virtual void hide() = 0;
  virtual bool isVisible() const = 0;
};

class Updates final : public platform::updates::UserDriver,
                      public platform::updates::UpdaterDelegate {
 public:
  using StartResult =
      std::variant<std::unique_ptr<platform::updates::SoftwareUpdater>, platform::updates::UpdaterError>;
  // Creates and starts the updater with this object as its driver and delegate.
  using StartUpdater = std::function<StartResult(Updates& self)>;

  Updates(platform::MainLoop& mainLoop, recording::Log& log, platform::Defaults& defaults,
          common::PindrelHost& host, UpdatePanelHost& panel);
  ~Updates() override;

  // Whether a recording is in progress (recording, paused or finishing); set by the delegate.
  std::function<bool()> isBusy = [] { return false; };

  // Without an application folder or a built-in key the application runs without updates and
  // logs nothing; else the updater is made and started, and the outcome logged.
  void start(bool canUpdate, const StartUpdater& startUpdater);
  // The menu's "Check for Updates…". Without an updater, once start() has run, the panel says
  // why this copy does not update itself.
  void checkForUpdates();
  // The phase became ready or done.
  void recordingEnded();

  UpdateModel& model() { return model_; }
  platform::updates::SoftwareUpdater* updater() const { return updater_.get(); }

  // The feed: the "updateFeedURL" setting, else the current service address followed by
  // "/downloads/linux/appcast.xml".
  std::string feedURLString() override;

  void requestAutomaticChecksPermission(std::function<void(bool, bool)> reply) override;
  void showUserInitiatedUpdateCheck(platform::updates::Cancellation cancellation) override;
  void showUpdateFound(const platform::updates::AppcastItem& update, platform::updates::UpdateState state,
                       platform::updates::Reply reply) override;
  void showUpdateReleaseNotes(const std::string& notes) override;
  void showUpdateReleaseNotesFailedToDownload(const platform::updates::UpdaterError& error) override;
  void showUpdateNotFound(const platform::updates::UpdaterError& error,
                          platform::updates::Acknowledgement acknowledgement) override;
  void showUpdaterError(const platform::updates::UpdaterError& error,
                        platform::updates::Acknowledgement acknowledgement) override;
  void showDownloadInitiated(platform::updates::Cancellation cancellation) override;
  void showDownloadDidReceiveExpectedContentLength(std::uint64_t bytes) override;
  void showDownloadDidReceiveData(std::uint64_t bytes) override;
  void showDownloadDidStartExtractingUpdate() override;
  void showExtractionReceivedProgress(double fraction) override;
  void showReadyToInstallAndRelaunch(platform::updates::Reply reply) override;
  void showInstallingUpdate(bool applicationTerminated, std::function<void()> retry) override;
  void showUpdateInstalledAndRelaunched(bool relaunched,
                                        platform::updates::Acknowledgement acknowledgement) override;
  void showUpdateInFocus() override;
  void dismissUpdateInstallation() override;

 private:
  // A closure for the model that does nothing once this object is gone, and runs only once.
  std::function<void()> guarded(std::function<void(Updates&)> body);
  void installNow();

  platform::MainLoop& mainLoop_;
  recording::Log& log_;
  platform::Defaults& defaults_;
  common::PindrelHost& host_;
  UpdatePanelHost& panel_;
  UpdateModel model_;
  std::unique_ptr<platform::updates::SoftwareUpdater> updater_;
  platform::updates::Reply foundReply_;
  platform::updates::Reply readyReply_;  // held while a recording runs
  bool deferred_ = false;
  std::string unavailable_;  // why there is no updater, once start() has run without one
  std::uint64_t expected_ = 0;
  std::uint64_t received_ = 0;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Whether this process can update itself: it runs from an application folder and the build has
// an update key.
bool applicationCanUpdate();

// The real updater for Updates::start(): over the running application folder and the built-in
// key, downloading into the cache folder through `http`; `quitAndRelaunch` is the application's
// quit path, which starts the installed program once this one has quit.
Updates::StartUpdater realUpdaterStart(platform::Runtime& runtime, platform::HttpSession& http,
                                       platform::Defaults& defaults,
                                       platform::updates::QuitAndRelaunch quitAndRelaunch);

}  // namespace pindrel::shell
