/*
 * Moves an item into the trash in two steps: an info file created under info/ reserves a name,
 * then the item is renamed to that name under files/. When the rename crosses file systems, a copy
 * followed by removal takes its place. A failed move or copy deletes the info file again, which
 * releases the name.
 */
#include "platform/desktop/trash.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/net/url.h"
#include "platform/runtime/paths.h"
#include "platform/updates/folder_swap.h"

namespace pindrel::platform {
namespace fs = std::filesystem;

fs::path homeTrash() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty value is ignored and the default under the home folder applies.
  if (data != nullptr && data[0] == '/') return fs::path(data) / "Trash";
  return paths::home() / ".local" / "share" / "Trash";
}

std::optional<std::string> moveToTrash(const fs::path& item, std::string_view deletionDate,
                                       const fs::path& originalLocation) {
  const fs::path trash = homeTrash();
  // Failures to create the folders are not examined here; a missing info folder surfaces when the
  // info file is opened.
  std::error_code error;
  fs::create_directories(trash / "files", error);
  fs::create_directories(trash / "info", error);
  const fs::path absolute = fs::absolute(item, error).lexically_normal();
  const fs::path shownAs =
      fs::absolute(originalLocation.empty() ? item : originalLocation, error).lexically_normal();

  // Claim a free name by creating its info file exclusively, as the trash's readers expect.
  std::string name = shownAs.filename().string();
  fs::path info;
  int fd = -1;
  // For "a.txt" the names tried are "a.txt", "a.txt.2", up to "a.txt.999"; only EEXIST moves on to
  // the next.
  for (int n = 1; n < 1000 && fd < 0; ++n) {
    const std::string candidate = n == 1 ? name : name + "." + std::to_string(n);
    info = trash / "info" / (candidate + ".trashinfo");
    fd = ::open(info.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) name = candidate;
    if (fd < 0 && errno != EEXIST) {
      return "cannot write in the trash \"" + trash.string() + "\": " + std::strerror(errno);
    }
  }
  if (fd < 0) return "the trash has no free name for \"" + shownAs.filename().string() + "\"";
  std::string path;
  // Encoded part by part so that the slashes between parts stay separators.
  for (const auto& part : shownAs) {
    if (part == "/") continue;
    path += "/" + encodePathSegment(part.string());
  }
  const std::string text = "[Trash Info]\nPath=" + path + "\nDeletionDate=" + std::string(deletionDate) + "\n";
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  const fs::path target = trash / "files" / name;
  if (written && ::rename(absolute.c_str(), target.c_str()) == 0) return std::nullopt;
  // After an incomplete write no rename was tried, so errno says nothing about it and EIO stands
  // in.
  const int renameError = written ? errno : EIO;
  if (renameError == EXDEV) {
    if (auto problem = updates::copyTree(absolute, target)) {
      fs::remove(info, error);
      return problem;
    }
    fs::remove_all(absolute, error);
    if (error) return "cannot remove \"" + absolute.string() + "\" after copying it to the trash: " + error.message();
    return std::nullopt;
  }
  fs::remove(info, error);
  return "cannot move \"" + absolute.string() + "\" to the trash: " + std::strerror(renameError);
}

}  // namespace pindrel::platform
