#pragma once
// The software updater: reads the feed, compares versions, downloads the archive with progress,
// checks its Ed25519 signature against the key built into the application, unpacks it beside the
// application folder, checks what it unpacked, swaps the folders and relaunches through the
// application's quit path. Every screen of a session goes through the UserDriver.
//
// A session is one check and what follows from it. It ends when the user dismisses or
// acknowledges it, or it is cancelled; then the driver's dismissUpdateInstallation() runs, and
// whatever was downloaded or unpacked is removed. Nothing in the application folder changes
// before the user chose to install, and a failed swap leaves the old folder in place.
//
// Checks: in the background once every `checkInterval` (the last check's wall time is kept in the
// settings, so the day goes on across launches), and whenever the user asks.
//
// Threading: main thread only, for every method and every call it makes on the driver. Network
// answers come back through the main loop; signature checks, unpacking and the swap run on a task
// of their own and report back through the main loop.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/net/http.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/dispatch.h"
#include "platform/updates/app_folder.h"
#include "platform/updates/user_driver.h"

namespace pindrel::platform::updates {

// Settings keys.
inline constexpr const char* kAutomaticChecksKey = "updateAutomaticChecks";
inline constexpr const char* kLastCheckTimeKey = "updateLastCheckTime";

struct UpdaterSettings {
  // The host and application folder: the one that is checked and replaced.
  AppFolder app;
  // The Ed25519 public key (base64) that every archive must be signed with.
  std::string publicKey;
  // Where downloads are kept until they are unpacked.
  std::filesystem::path downloadFolder;
  Duration checkInterval = std::chrono::hours(24);
  Duration feedTimeout = std::chrono::seconds(30);
  Duration downloadTimeout = std::chrono::seconds(60);
};

// Called once the new folder is in place: quit through the application's quit path and start
// `executable` when the quitting is done.
using QuitAndRelaunch = std::function<void(const std::filesystem::path& executable)>;

// What the application's update driver and menu use; the real Updater and a simulated one.
class SoftwareUpdater {
 public:
  virtual ~SoftwareUpdater() = default;
  // Main thread. A check on the user's behalf; brings a running session forward instead.
  virtual void checkForUpdates() = 0;
  virtual bool sessionInProgress() const = 0;
};

class Updater final : public SoftwareUpdater {
 public:
  Updater(Runtime& runtime, HttpSession& http, Defaults& defaults, UpdaterSettings settings,
          UserDriver& driver, UpdaterDelegate& delegate, QuitAndRelaunch quitAndRelaunch);
  ~Updater() override;
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Main thread. Asks for the automatic-check permission when no answer is stored, then
  // schedules the background checks. Returns the reason it cannot run (a public key that is not
  // one, a feed address that is not accepted); the updater then does nothing.
  std::optional<UpdaterError> start();

  void checkForUpdates() override;
  // Main thread. A background check now (skipped while a session runs).
  void checkInBackground();
  bool sessionInProgress() const override;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

// Whether the application can update itself at all: it runs from an application folder that
// names itself, and a public key is built in. Otherwise it runs without updates, quietly.
bool canUpdate(const std::optional<AppFolder>& folder, std::string_view publicKey);

}  // namespace pindrel::platform::updates
