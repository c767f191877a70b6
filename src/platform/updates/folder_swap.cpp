/*
 * Replaces one folder by another through renames, and copies folder trees. swapInto uses a plain
 * rename when the target is absent, otherwise an atomic exchange, and falls back to separate
 * renames only where the exchange is not supported. copyTree builds a separate tree and deletes
 * its partial result on failure.
 */
#include "platform/updates/folder_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace pindrel::platform::updates {
namespace fs = std::filesystem;
namespace {

std::string quoted(const fs::path& path) { return "\"" + path.string() + "\""; }

std::string errnoText(int error) { return std::strerror(error); }

}  // namespace

// For "/opt/App", "old" and process 42 this gives "/opt/.App.old-42". Sharing the parent folder is
// what lets a rename reach it.
fs::path scratchPathBeside(const fs::path& target, const std::string& what) {
  return target.parent_path() /
         ("." + target.filename().string() + "." + what + "-" + std::to_string(::getpid()));
}

std::optional<std::string> swapInto(const fs::path& replacement, const fs::path& target) {
  std::error_code error;
  // symlink_status does not follow links, so a dangling link at the target still counts as
  // existing.
  if (!fs::exists(fs::symlink_status(target, error))) {
    if (::rename(replacement.c_str(), target.c_str()) != 0) {
      return "cannot put " + quoted(target) + " in place: " + errnoText(errno);
    }
    return std::nullopt;
  }
  // One atomic exchange where the file system has it.
  if (::renameat2(AT_FDCWD, replacement.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    return std::nullopt;
  }
  const int exchangeError = errno;
  if (exchangeError != EINVAL && exchangeError != ENOSYS && exchangeError != ENOTSUP) {
    return "cannot replace " + quoted(target) + ": " + errnoText(exchangeError);
  }
  // Else in three renames, each undone when a later one fails.
  const fs::path aside = scratchPathBeside(target, "old");
  if (::rename(target.c_str(), aside.c_str()) != 0) {
    return "cannot move " + quoted(target) + " aside: " + errnoText(errno);
  }
  if (::rename(replacement.c_str(), target.c_str()) != 0) {
    // Saved first, because the rename that undoes the step may overwrite errno.
    const int putError = errno;
    ::rename(aside.c_str(), target.c_str());
    return "cannot put " + quoted(target) + " in place: " + errnoText(putError);
  }
  // Leaves the old folder at the replacement's path, as the exchange does.
  if (::rename(aside.c_str(), replacement.c_str()) != 0) {
    // The new folder is in place; the old one stays beside it under the scratch name.
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> copyTree(const fs::path& from, const fs::path& to) {
  std::error_code error;
  // Refusing an existing `to` also means that the cleanup below removes only what this call
  // created.
  if (fs::exists(fs::symlink_status(to, error))) return quoted(to) + " already exists";
  fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, error);
  if (error) {
    const std::string why = error.message();
    // A separate code keeps a failed cleanup from hiding why the copy failed.
    std::error_code ignored;
    fs::remove_all(to, ignored);
    return "cannot copy " + quoted(from) + " to " + quoted(to) + ": " + why;
  }
  return std::nullopt;
}

}  // namespace pindrel::platform::updates
