#pragma once
// The identity of a Linux process as a bundle identifier, so that processes can be matched against
// the table of known call applications.
//
// In order: the Flatpak application id (the sandbox's .flatpak-info), the .desktop file id of a
// process started from a desktop entry (GIO_LAUNCHED_DESKTOP_FILE, only when its _PID names this
// very process, since children inherit it), else the executable's file name. Each goes through one
// alias table onto the identifiers of the known call applications (for example the executable
// "zoom" becomes "us.zoom.xos"); unknown identities are returned unchanged. An identity that would
// claim Apple's web engine ("com.apple.WebKit" and below) is never returned: other programs' engine
// helpers (WebKitGTK's "WebKitWebProcess" and the like) must not count as Safari's.
//
// Stateless; reads the proc tree afresh on every call. Any thread.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pindrel::platform {

class ProcessIdentity {
 public:
  // `procRoot` is the proc file system; tests pass a fake tree of the same shape.
  explicit ProcessIdentity(std::filesystem::path procRoot = "/proc");

  // The whole chain: "" for a pid below 1; the application id; the executable's file name;
  // "pid:" and the pid when the executable cannot be read.
  std::string bundleID(int pid) const;

  // The Flatpak application id or the .desktop file id, aliased; absent when neither is known.
  std::optional<std::string> applicationID(int pid) const;
  // Where the process's executable lies (a replaced executable's " (deleted)" mark removed).
  std::optional<std::filesystem::path> executablePath(int pid) const;

  // Whether a process of the proc tree has `bundleID` as its whole identity (see bundleID()).
  bool isRunning(std::string_view bundleID) const;

  // Maps a known Linux identity onto a call application's identifier; others unchanged.
  static std::string alias(std::string_view identity);
  // Every identity the alias table knows, with its target, in table order (for checks).
  struct Alias {
    std::string_view from;
    std::string_view to;
  };
  static std::span<const Alias> aliases();

 private:
  std::optional<std::string> flatpakID(int pid) const;
  std::optional<std::string> desktopFileID(int pid) const;

  std::filesystem::path procRoot_;
};

}  // namespace pindrel::platform
