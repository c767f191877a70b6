#pragma once
// Bringing the application folder into the user's applications folder when it runs from
// somewhere else: the rules that decide the offer and the destination (pure), and the move itself.
//
// The applications folders: "/opt/" (system-wide, never offered, a move there needs root) and the
// user's own "~/Applications", which is the destination unless PINDREL_APPS_DIR names another
// (set but empty counts as absent). Removable media ("/media/", "/run/media/") are copied from,
// not moved, and the relaunched copy ejects the medium.
//
// The move never leaves the user without a copy: the folder goes to a temporary name in the
// destination folder first, and only then takes the place of an older copy, which goes to the
// trash. A move across file systems copies, then removes the source.
//
// Threading: main thread, except the eject, which runs on a task of its own.

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "platform/runtime/defaults.h"
#include "platform/runtime/dispatch.h"

namespace pindrel::shell {

inline constexpr const char* kMoveDeclinedKey = "moveToApplicationsDeclined";
inline constexpr const char* kLoginItemSetKey = "loginItemSet";

// --- rules (pure) -------------------------------------------------------------------------------

struct MoveOfferFacts {
  std::string path;                    // the running application folder
  std::string home;                    // the user's home folder
  std::optional<std::string> appsDir;  // PINDREL_APPS_DIR, when set and not empty
  bool forced = false;                 // PINDREL_FORCE_MOVE_OFFER is set
  bool declined = false;               // "moveToApplicationsDeclined"
  bool developerBuild = false;         // the folder lies in one of our build trees
};

bool shouldOfferMove(const MoveOfferFacts& facts);

// PINDREL_APPS_DIR as the rules read it: nothing when unset or empty.
std::optional<std::string> appsDirSetting(const char* value);

// PINDREL_APPS_DIR, else ~/Applications.
std::filesystem::path moveDestinationFolder(const std::optional<std::string>& appsDir,
                                            const std::filesystem::path& home);

// Where the desktop mounts removable media.
inline const std::vector<std::string> kRemovableMediaRoots = {"/media/", "/run/media/"};

bool isOnRemovableMedia(const std::filesystem::path& path,
                        const std::vector<std::string>& roots = kRemovableMediaRoots);

// Whether a folder above `path` holds a CMakeCache.txt: a build tree of ours.
bool isInsideBuildTree(const std::filesystem::path& path);

struct Mount {
  std::filesystem::path mountPoint;
  std::string device;
};

// The mount that holds `path`, from the text of /proc/self/mountinfo: the longest mount point
// that `path` lies in.
std::optional<Mount> mountHolding(const std::filesystem::path& path, std::string_view mountinfo);

// The medium to eject that the command line asks for: the argument after the first "--eject",
// when it lies on removable media.
std::optional<std::filesystem::path> ejectRequest(
    const std::vector<std::string>& args,
    const std::vector<std::string>& removableRoots = kRemovableMediaRoots);

// --- the system around the move -----------------------------------------------------------------

class MoverSystem {
 public:
  virtual ~MoverSystem() = default;
  virtual std::vector<pid_t> runningCopies(const std::filesystem::path& folder) = 0;
  virtual void askToQuit(pid_t pid) = 0;
  // Trashes `item`, shown in the trash as `originalLocation`.
  virtual std::optional<std::string> moveToTrash(const std::filesystem::path& item,
                                                 const std::filesystem::path& originalLocation) = 0;
  // Starts the installed copy, detached. False when it could not be started.
  virtual bool launch(const std::filesystem::path& executable, const std::vector<std::string>& args) = 0;
  // Quits this application through its quit path.
  virtual void quitApplication() = 0;
  // Shows the folder in the file manager.
  virtual void reveal(const std::filesystem::path& item) = 0;
  // Runs a tool and waits: its exit status, or nothing when it could not be started.
  virtual std::optional<int> run(const std::string& program, const std::vector<std::string>& args) = 0;
  // The text of /proc/self/mountinfo.
  virtual std::string mountInfo() = 0;
};

// The real one: /proc, SIGTERM, the XDG trash, detached starts, the given quit path and reveal.
// `beforeLaunch` runs just before the installed copy starts: the place to give up this
// instance's single-instance claim, so that the new copy becomes the running one.
std::unique_ptr<MoverSystem> makeLinuxMoverSystem(std::function<void()> quitApplication,
                                                  std::function<void(const std::filesystem::path&)> reveal,
                                                  std::function<void()> beforeLaunch = {});

class AppMover {
 public:
  AppMover(MoverSystem& system, platform::Defaults& defaults, recording::Log& log,
           platform::Runtime& runtime,
           std::vector<std::string> removableRoots = kRemovableMediaRoots);
  ~AppMover();

  // Whether to offer the move of the folder at `running` now; logs when it does.
  bool shouldOffer(const std::filesystem::path& running);
  // Moves or copies the folder at `source` into the destination, replaces an older copy there,
  // starts the installed copy and quits. False when it failed: then the source is shown in the
  // file manager and the application keeps running from where it is.
  bool move(const std::filesystem::path& source);
  // Records the user's answer to the offer.
  void decline(bool neverAgain, const std::filesystem::path& running);
  // With "--eject" and a medium on the command line: ejects it 3 s from now, off the main thread.
  void ejectIfAsked(const std::vector<std::string>& args);

 private:
  bool fail(const std::filesystem::path& source, const std::string& description);

  MoverSystem& system_;
  platform::Defaults& defaults_;
  recording::Log& log_;
  platform::Runtime& runtime_;
  const std::vector<std::string> removableRoots_;
  std::shared_ptr<platform::Task> eject_;
};

}  // namespace pindrel::shell
