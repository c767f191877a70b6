/*
 * Turns starting at login on and off by writing or deleting one desktop entry file, and reads the
 * state back from that file. Nothing is cached, so a change made to the file by another program
 * shows at the next status call.
 */
#include "platform/desktop/login_items.h"

#include <fstream>
#include <sstream>

#include "platform/desktop/desktop_entry.h"
#include "platform/runtime/atomic_file.h"
#include "platform/runtime/paths.h"

namespace pindrel::platform {

XdgLoginItem::XdgLoginItem(std::filesystem::path executable, std::filesystem::path autostartFolder)
    : executable_(std::move(executable)), folder_(std::move(autostartFolder)) {}

std::filesystem::path XdgLoginItem::file() const {
  const auto folder = folder_.empty() ? paths::configHome() / "autostart" : folder_;
  return folder / kDesktopFileName;
}

LoginItem::Status XdgLoginItem::status() const {
  std::ifstream in(file(), std::ios::binary);
  // A file that exists but cannot be opened also counts as not registered.
  if (!in) return Status::notRegistered;
  std::stringstream text;
  text << in.rdbuf();
  return autostartEnabled(text.str()) ? Status::enabled : Status::disabled;
}

std::optional<std::string> XdgLoginItem::registerItem() {
  std::error_code error;
  // A folder that already exists is no error here.
  std::filesystem::create_directories(file().parent_path(), error);
  if (error) return "cannot create " + file().parent_path().string() + ": " + error.message();
  return writeFileAtomically(file(), autostartEntry(executable_));
}

std::optional<std::string> XdgLoginItem::unregisterItem() {
  std::error_code error;
  // Removing a file that is not there sets no error, so unregistering twice succeeds.
  std::filesystem::remove(file(), error);
  if (error) return "cannot remove " + file().string() + ": " + error.message();
  return std::nullopt;
}

}  // namespace pindrel::platform
