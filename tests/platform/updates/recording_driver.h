/*
 * Stands in for the user interface in updater tests. Each callback first notes what it was given,
 * then may answer from inside the same call, so the updater can go on to its next step before the
 * callback returns. Emptying onFound or onReady, or clearing acknowledgeAtOnce, holds the session
 * at that point until the test calls the stored reply or acknowledgement. Nothing here is reset
 * between sessions, so a test that runs several clears what it compares.
 */
#pragma once
// A user driver that writes down every call of the updater and answers as the test says.

#include <optional>
#include <string>
#include <vector>

#include "platform/updates/user_driver.h"

namespace pindrel::platform::updates {

class RecordingDriver final : public UserDriver {
 public:
  // How the driver answers; nothing leaves the reply for the test to give.
  std::optional<UpdateChoice> onFound = UpdateChoice::install;
  std::optional<UpdateChoice> onReady = UpdateChoice::install;
  bool acknowledgeAtOnce = true;
  bool automaticChecks = true;

  std::vector<std::string> calls;
  std::optional<AppcastItem> found;
  std::optional<UpdateState> foundState;
  std::string error;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  double extraction = 0;
  Reply reply;
  Acknowledgement acknowledgement;
  Cancellation cancellation;

  // Compares the whole entry: after an update to 2.0 is offered, "found 2.0" matches and "found"
  // does not.
  bool saw(const std::string& call) const {
    for (const auto& c : calls) {
      if (c == call) return true;
    }
    return false;
  }

  void requestAutomaticChecksPermission(std::function<void(bool, bool)> answer) override {
    calls.push_back("permission");
    answer(automaticChecks, false);
  }
  void showUserInitiatedUpdateCheck(Cancellation cancel) override {
    calls.push_back("userCheck");
    cancellation = std::move(cancel);
  }
  void showUpdateFound(const AppcastItem& update, UpdateState state, Reply answer) override {
    calls.push_back("found " + update.displayVersion);
    found = update;
    foundState = state;
    // Stored as a copy, so a test can answer a second time later. The call below goes through the
    // parameter because answering may lead straight to showReadyToInstallAndRelaunch, which
    // assigns reply again.
    reply = answer;
    if (onFound) answer(*onFound);
  }
  void showUpdateReleaseNotes(const std::string&) override { calls.push_back("notes"); }
  void showUpdateReleaseNotesFailedToDownload(const UpdaterError&) override { calls.push_back("notesFailed"); }
  void showUpdateNotFound(const UpdaterError& why, Acknowledgement ack) override {
    calls.push_back("notFound");
    error = why.description;
    acknowledge(std::move(ack));
  }
  void showUpdaterError(const UpdaterError& why, Acknowledgement ack) override {
    calls.push_back("error");
    error = why.description;
    acknowledge(std::move(ack));
  }
  void showDownloadInitiated(Cancellation cancel) override {
    calls.push_back("download");
    cancellation = std::move(cancel);
  }
  void showDownloadDidReceiveExpectedContentLength(std::uint64_t bytes) override {
    calls.push_back("expected");
    expected = bytes;
  }
  // Adds up the pieces without an entry in calls, since their number depends on how the data
  // arrives and would make the expected list unpredictable.
  void showDownloadDidReceiveData(std::uint64_t bytes) override { received += bytes; }
  void showDownloadDidStartExtractingUpdate() override { calls.push_back("extracting"); }
  void showExtractionReceivedProgress(double fraction) override { extraction = fraction; }
  void showReadyToInstallAndRelaunch(Reply answer) override {
    calls.push_back("ready");
    reply = answer;
    if (onReady) answer(*onReady);
  }
  void showInstallingUpdate(bool, std::function<void()>) override { calls.push_back("installing"); }
  void showUpdateInstalledAndRelaunched(bool, Acknowledgement ack) override {
    calls.push_back("installed");
    acknowledge(std::move(ack));
  }
  void showUpdateInFocus() override { calls.push_back("focus"); }
  void dismissUpdateInstallation() override { calls.push_back("dismiss"); }

 private:
  void acknowledge(Acknowledgement ack) {
    // Stored before it is called, so whatever the call sets off already finds it here.
    acknowledgement = ack;
    if (acknowledgeAtOnce) ack();
  }
};

}  // namespace pindrel::platform::updates
