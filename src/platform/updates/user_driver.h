#pragma once
// What the updater asks of the application: the feed's address (its delegate) and every screen of
// an update session (its user driver).
//
// Threading: the updater makes every call below on the main thread, and every reply,
// cancellation and acknowledgement it hands out must be called on the main thread. Each may be
// called more than once or after its session ended: only the first call of the running session
// counts.

#include <cstdint>
#include <functional>
#include <string>

#include "platform/updates/appcast.h"

namespace pindrel::platform::updates {

enum class UpdateChoice { install, dismiss };

struct UpdateState {
  bool userInitiated = false;
};

struct UpdaterError {
  std::string description;
};

using Reply = std::function<void(UpdateChoice)>;
using Cancellation = std::function<void()>;
using Acknowledgement = std::function<void()>;

class UpdaterDelegate {
 public:
  virtual ~UpdaterDelegate() = default;
  // The feed's address, asked afresh for every check.
  virtual std::string feedURLString() = 0;
};

class UserDriver {
 public:
  virtual ~UserDriver() = default;

  // Once, when the user's answer is not stored yet: whether to check automatically, and whether
  // to send the system profile (this updater never sends one).
  virtual void requestAutomaticChecksPermission(
      std::function<void(bool automaticChecks, bool sendSystemProfile)> reply) = 0;

  virtual void showUserInitiatedUpdateCheck(Cancellation cancellation) = 0;
  virtual void showUpdateFound(const AppcastItem& update, UpdateState state, Reply reply) = 0;
  // A release-notes address of the item was read, or could not be.
  virtual void showUpdateReleaseNotes(const std::string& notes) = 0;
  virtual void showUpdateReleaseNotesFailedToDownload(const UpdaterError& error) = 0;
  virtual void showUpdateNotFound(const UpdaterError& error, Acknowledgement acknowledgement) = 0;
  virtual void showUpdaterError(const UpdaterError& error, Acknowledgement acknowledgement) = 0;

  virtual void showDownloadInitiated(Cancellation cancellation) = 0;
  virtual void showDownloadDidReceiveExpectedContentLength(std::uint64_t bytes) = 0;
  virtual void showDownloadDidReceiveData(std::uint64_t bytes) = 0;
  virtual void showDownloadDidStartExtractingUpdate() = 0;
  virtual void showExtractionReceivedProgress(double fraction) = 0;

  virtual void showReadyToInstallAndRelaunch(Reply reply) = 0;
  virtual void showInstallingUpdate(bool applicationTerminated,
                                    std::function<void()> retryTerminatingApplication) = 0;
  virtual void showUpdateInstalledAndRelaunched(bool relaunched, Acknowledgement acknowledgement) = 0;

  // A user check while a session runs: bring that session to the front.
  virtual void showUpdateInFocus() = 0;
  // The session ended, however it ended.
  virtual void dismissUpdateInstallation() = 0;
};

}  // namespace pindrel::platform::updates
