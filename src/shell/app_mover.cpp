/*
 * Decides whether the running application folder should be offered a move, and carries the move
 * out. AppMover::shouldOffer gathers facts from the environment, the defaults and the file system
 * and leaves the verdict to shouldOfferMove. move() puts the folder under a temporary name, swaps
 * it into place, starts the installed copy and posts the quit; processes, trash and tools are
 * reached through MoverSystem. When the source lay on a removable medium, the new copy is started
 * with "--eject" and a mount point, which ejectIfAsked in that new process reads back through
 * ejectRequest.
 */
#include "shell/app_mover.h"

#include <stdio.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/desktop/processes.h"
#include "platform/desktop/trash.h"
#include "platform/runtime/paths.h"
#include "platform/updates/app_folder.h"
#include "platform/updates/folder_swap.h"

namespace pindrel::shell {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// How long the relaunched copy waits before it ejects the medium it came from.
constexpr auto kEjectDelay = 3s;

// With a start position of 0, rfind can match at the front alone, so the rest of the text is not
// searched.
bool startsWith(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Prefix tests compare with the slash in place, so "/opt" matches "/opt/" while "/optional" does
// not. Empty text becomes "/".
std::string withSlash(std::string text) {
  if (text.empty() || text.back() != '/') text += '/';
  return text;
}

// "\040" and the like, as the kernel writes blanks in mount points.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    // Needs three characters after the backslash; with fewer, or with a digit outside 0 to 7, the
    // backslash is kept as it stands. For "My\040Stick" the digits "040" give 32, a blank, and i
    // skips them.
    if (field[i] == '\\' && i + 3 < field.size()) {
      const std::string digits(field.substr(i + 1, 3));
      if (digits.find_first_not_of("01234567") == std::string::npos) {
        out += static_cast<char>(std::strtol(digits.c_str(), nullptr, 8));
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Local time without an offset, such as "2024-05-01T09:30:00", the form the XDG trash uses for its
// deletion dates. Its 19 characters and the terminator fit the buffer.
std::string deletionDate(platform::WallTime at) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&seconds, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  return text;
}

// Forwards to the platform functions. The three callbacks are tested before each call because
// calling an empty std::function throws, and makeLinuxMoverSystem lets beforeLaunch be left out.
class LinuxMoverSystem final : public MoverSystem {
 public:
  LinuxMoverSystem(std::function<void()> quit, std::function<void(const fs::path&)> reveal,
                   std::function<void()> beforeLaunch)
      : quit_(std::move(quit)), reveal_(std::move(reveal)), beforeLaunch_(std::move(beforeLaunch)) {}

  std::vector<pid_t> runningCopies(const fs::path& folder) override {
    return platform::processesRunningFrom(folder);
  }
  void askToQuit(pid_t pid) override { platform::askToQuit(pid); }
  std::optional<std::string> moveToTrash(const fs::path& item, const fs::path& originalLocation) override {
    return platform::moveToTrash(item, deletionDate(platform::systemClock().wallNow()), originalLocation);
  }
  bool launch(const fs::path& executable, const std::vector<std::string>& args) override {
    // Runs before the start, so whatever the callback gives up stays given up even if
    // startDetached then reports failure.
    if (beforeLaunch_) beforeLaunch_();
    return platform::startDetached(executable, args);
  }
  void quitApplication() override {
    if (quit_) quit_();
  }
  void reveal(const fs::path& item) override {
    if (reveal_) reveal_(item);
  }
  std::optional<int> run(const std::string& program, const std::vector<std::string>& args) override {
    return platform::runAndWait(program, args);
  }
  // Read afresh at each call, since mounts change while the application runs. If the file cannot
  // be opened the text is empty, and mountHolding then finds no mount.
  std::string mountInfo() override {
    std::ifstream in("/proc/self/mountinfo");
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::function<void()> quit_;
  std::function<void(const fs::path&)> reveal_;
  std::function<void()> beforeLaunch_;
};

}  // namespace

// The order of the tests sets their rank: a folder already in an applications folder, or a
// developer build, is refused even when the offer is forced, while forcing does override an
// earlier "never ask again".
bool shouldOfferMove(const MoveOfferFacts& facts) {
  const std::string path = withSlash(facts.path);
  if (startsWith(path, "/opt/")) return false;
  // Without the test for an empty home, the prefix would become "/Applications/".
  if (!facts.home.empty() && startsWith(path, withSlash(facts.home) + "Applications/")) return false;
  if (facts.appsDir) {
    std::string appsDir = *facts.appsDir;
    // Drops the leading "/private" but keeps the slash after it: "/private/tmp/apps" becomes
    // "/tmp/apps".
    if (startsWith(appsDir, "/private/")) appsDir.erase(0, std::strlen("/private"));
    if (platform::isInsideFolder(facts.path, appsDir)) return false;
  }
  if (facts.developerBuild) return false;
  if (facts.forced) return true;
  if (facts.declined) return false;
  return true;
}

std::optional<std::string> appsDirSetting(const char* value) {
  if (value == nullptr || value[0] == '\0') return std::nullopt;
  return std::string(value);
}

fs::path moveDestinationFolder(const std::optional<std::string>& appsDir, const fs::path& home) {
  if (appsDir) return *appsDir;
  return home / "Applications";
}

// Normalised first, so that "/media/../opt/x" is judged as "/opt/x". The size test excludes the
// root itself: "/media/usb" counts, "/media/" does not.
bool isOnRemovableMedia(const fs::path& path, const std::vector<std::string>& roots) {
  const std::string text = path.lexically_normal().string();
  for (const auto& root : roots) {
    if (startsWith(text, root) && text.size() > root.size()) return true;
  }
  return false;
}

bool isInsideBuildTree(const fs::path& path) {
  std::error_code error;
  // Climbs from the parent to the root; a relative path ends the loop when its parent becomes
  // empty. With the error_code overload, a folder that cannot be examined counts as having no
  // cache file.
  for (fs::path folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
    if (fs::exists(folder / "CMakeCache.txt", error)) return true;
    if (folder == folder.root_path()) break;
  }
  return false;
}

// Splits each line at blanks, which works because blanks inside a field are escaped. Field 4 is
// the mount point; a varying number of optional fields starts at 6 and ends with "-", followed by
// the file system type and the device. In "36 35 8:17 / /media/usb rw shared:1 - vfat /dev/sdb1
// rw" the dash is field 7, so the device is field 9.
std::optional<Mount> mountHolding(const fs::path& path, std::string_view mountinfo) {
  std::optional<Mount> best;
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::vector<std::string> parts;
    for (std::string part; fields >> part;) parts.push_back(part);
    if (parts.size() < 7) continue;
    std::size_t dash = 6;
    while (dash < parts.size() && parts[dash] != "-") ++dash;
    if (dash + 2 >= parts.size()) continue;
    const fs::path mountPoint = unescapeMountField(parts[4]);
    if (!platform::isInsideFolder(path, mountPoint)) continue;
    // A later line must have a strictly longer mount point to win, so "/media/usb" beats "/"
    // whichever comes first.
    if (best && mountPoint.string().size() <= best->mountPoint.string().size()) continue;
    best = Mount{mountPoint, unescapeMountField(parts[dash + 2])};
  }
  return best;
}

// The first "--eject" decides: if its argument is missing or refused, later ones are not looked
// at. A path that normalising would change, such as "/media/usb/../x", is refused rather than
// cleaned up.
std::optional<fs::path> ejectRequest(const std::vector<std::string>& args,
                                     const std::vector<std::string>& removableRoots) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--eject") continue;
    if (i + 1 >= args.size()) return std::nullopt;
    const fs::path medium = args[i + 1];
    if (!isOnRemovableMedia(medium, removableRoots) || medium.lexically_normal() != medium) return std::nullopt;
    return medium;
  }
  return std::nullopt;
}

std::unique_ptr<MoverSystem> makeLinuxMoverSystem(std::function<void()> quitApplication,
                                                  std::function<void(const fs::path&)> reveal,
                                                  std::function<void()> beforeLaunch) {
  return std::make_unique<LinuxMoverSystem>(std::move(quitApplication), std::move(reveal),
                                            std::move(beforeLaunch));
}

AppMover::AppMover(MoverSystem& system, platform::Defaults& defaults, recording::Log& log,
                   platform::Runtime& runtime, std::vector<std::string> removableRoots)
    : system_(system), defaults_(defaults), log_(log), runtime_(runtime),
      removableRoots_(std::move(removableRoots)) {}

// The eject task holds references to the system and the log, not to this object, and is cancelled
// here.
AppMover::~AppMover() {
  if (eject_) eject_->cancel();
}

bool AppMover::shouldOffer(const fs::path& running) {
  MoveOfferFacts facts;
  facts.path = running.string();
  facts.home = platform::paths::home().string();
  facts.appsDir = appsDirSetting(std::getenv("PINDREL_APPS_DIR"));
  // Being set is enough, even to an empty value, unlike PINDREL_APPS_DIR.
  facts.forced = std::getenv("PINDREL_FORCE_MOVE_OFFER") != nullptr;
  facts.declined = defaults_.boolValue(kMoveDeclinedKey, false);
  facts.developerBuild = isInsideBuildTree(running);
  if (!shouldOfferMove(facts)) return false;
  log_.write("Running from " + facts.path + " — asking in the window to move to Applications");
  return true;
}

// Up to the swap, a failure leaves through fail() with the source at its old place. After the swap
// the move counts as done, so trouble with the trash or the launch is logged and the result stays
// true.
bool AppMover::move(const fs::path& source) {
  const auto appsDir = appsDirSetting(std::getenv("PINDREL_APPS_DIR"));
  const fs::path folder = moveDestinationFolder(appsDir, platform::paths::home());
  // The folder keeps its name. The source must not end in a slash: filename() of "/a/b/" is empty,
  // and the destination would then be the applications folder itself.
  const fs::path destination = folder / source.filename();
  const bool fromRemovable = isOnRemovableMedia(source, removableRoots_);
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(source, "cannot create \"" + folder.string() + "\": " + error.message());

  // First the new copy under a temporary name beside the destination: until it is complete,
  // an older copy stays where it is.
  const fs::path incoming = platform::updates::scratchPathBeside(destination, "moving");
  // Clears what an earlier attempt may have left under this name; rename() could not replace a
  // folder that has content.
  fs::remove_all(incoming, error);
  // True when the source still exists beside the new copy. It tells undo whether to delete the
  // copy or rename it back, and decides later whether a source remains to be removed.
  bool copied = fromRemovable;
  if (fromRemovable) {
    if (auto problem = platform::updates::copyTree(source, incoming)) return fail(source, *problem);
  } else if (::rename(source.c_str(), incoming.c_str()) != 0) {
    // EXDEV means the two places are on different file systems, where rename() cannot work and a
    // copy can. Other errors end the move.
    if (errno != EXDEV) {
      return fail(source, "cannot move \"" + source.string() + "\": " + std::strerror(errno));
    }
    if (auto problem = platform::updates::copyTree(source, incoming)) return fail(source, *problem);
    copied = true;
  }
  // Puts the source back as it was, when a later step fails.
  const auto undo = [&] {
    std::error_code ignored;
    if (copied) {
      fs::remove_all(incoming, ignored);
    } else {
      ::rename(incoming.c_str(), source.c_str());
    }
  };

  // symlink_status does not follow links, so even a dangling link at the destination counts as
  // something to replace.
  const bool replacing = fs::exists(fs::symlink_status(destination, error));
  if (replacing) {
    // Done before the swap, while the older copy still lies at the destination, the folder the
    // lookup is given.
    for (const pid_t pid : system_.runningCopies(destination)) system_.askToQuit(pid);
  }
  if (auto problem = platform::updates::swapInto(incoming, destination)) {
    // Undone before fail(), which reveals the source and so needs it back in place.
    undo();
    return fail(source, *problem);
  }
  if (replacing) {
    // The older copy now has the temporary name.
    if (auto problem = system_.moveToTrash(incoming, destination)) {
      log_.write("Move to Applications: the older copy could not go to the trash (" + *problem +
                 "); it stays at " + incoming.string());
    }
  }
  // Waits until the new copy is in place. After a plain rename there is no source left, and on a
  // removable medium it is kept.
  if (copied && !fromRemovable) fs::remove_all(source, error);

  log_.write("Moved to " + destination.string() +
             (fromRemovable ? " (copied from the removable medium)" : ""));
  // Lets the installed copy run setUpLoginItem again and register its own path; with the key still
  // set, that function returns at once.
  if (!appsDir) defaults_.set(kLoginItemSetKey, false);

  std::vector<std::string> args;
  if (fromRemovable) {
    // The holding mount must itself be removable. If "/media/x" is a plain folder on the root file
    // system, the mount found is "/", and no eject is requested.
    if (const auto mount = mountHolding(source, system_.mountInfo()); mount && isOnRemovableMedia(mount->mountPoint, removableRoots_)) {
      args = {"--eject", mount->mountPoint.string()};
    }
  }
  if (!system_.launch(destination / platform::updates::kExecutableName, args)) {
    log_.write("Move to Applications: the installed copy could not be started; it starts at the next launch");
  }
  // Posted, so that move() returns to its caller before the quit begins.
  runtime_.mainLoop().post([this] { system_.quitApplication(); });
  return true;
}

bool AppMover::fail(const fs::path& source, const std::string& description) {
  log_.write("Move to Applications failed: " + description);
  system_.reveal(source);
  return false;
}

// "Not now" is logged but not stored, so the offer can come again at the next start.
void AppMover::decline(bool neverAgain, const fs::path& running) {
  if (neverAgain) defaults_.set(kMoveDeclinedKey, true);
  log_.write(std::string("Move to Applications: ") + (neverAgain ? "never ask again" : "not now") +
             " (running from " + running.string() + ")");
}

void AppMover::ejectIfAsked(const std::vector<std::string>& args) {
  const auto medium = ejectRequest(args, removableRoots_);
  if (!medium) return;
  // The task gets its own copy of the medium, because the local one ends with this function.
  MoverSystem& system = system_;
  recording::Log& log = log_;
  eject_ = runtime_.startTask("eject", [&system, &log, medium = *medium](platform::TaskContext& task) {
    if (!task.sleepFor(kEjectDelay)) return;
    const std::string name = "Removable medium " + medium.string() + ": ";
    // The desktop's mount service through gio; else udisks2's own tool with the medium's device.
    std::optional<int> status = system.run("gio", {"mount", "--eject", medium.string()});
    // The second tool is tried when gio could not be started, not when it ran and reported a
    // failure.
    if (!status) {
      const auto mount = mountHolding(medium, system.mountInfo());
      // The mount point must be the medium exactly. If the medium is no longer mounted, the
      // holding mount is a folder above it, perhaps "/", and that must not be unmounted.
      if (mount && mount->mountPoint == medium && startsWith(mount->device, "/dev/")) {
        status = system.run("udisksctl", {"unmount", "--no-user-interaction", "--block-device", mount->device});
        // Powered off after a successful unmount; the outcome is not kept, so the log reports the
        // unmount's status.
        if (status == 0) system.run("udisksctl", {"power-off", "--no-user-interaction", "--block-device", mount->device});
      }
    }
    if (!status) {
      log.write(name + "could not eject (no eject tool could be started)");
    } else if (*status == 0) {
      log.write(name + "ejected");
    } else {
      log.write(name + "could not eject (" + std::to_string(*status) + ")");
    }
  });
}

}  // namespace pindrel::shell
