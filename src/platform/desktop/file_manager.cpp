/*
 * Asks the desktop's file manager over the session bus and falls back on starting the opener. Both
 * public calls go through show(), which puts one job on queue_; the job makes the blocking bus
 * call, starts the opener if that fails, and then hands the outcome to `done`. Waiting for an
 * opener to end is left to reaper_, so one that stays open does not hold up later requests.
 */
#include "platform/desktop/file_manager.h"

#include <gio/gio.h>

#include "platform/desktop/session_bus.h"
#include "platform/runtime/child_process.h"
#include "platform/runtime/report.h"

namespace pindrel::platform {
namespace {

constexpr const char* kName = "org.freedesktop.FileManager1";
constexpr const char* kPath = "/org/freedesktop/FileManager1";

// The file manager's answer to one request; false, with the reason, when it did not take it.
bool askFileManager(const char* method, const std::string& uri, const std::string& startupId,
                    std::string& reason) {
  GErrorText failure;
  GDBusConnection* bus = connectSessionBus(failure);
  if (!bus) {
    reason = failure.text();
    return false;
  }
  // The "^as" in the call's format takes a null-terminated array, so the list needs its closing
  // null even for one URI.
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kName, kPath, kName, method, g_variant_new("(^ass)", uris, startupId.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE,
      static_cast<gint>(std::chrono::milliseconds(DesktopFileManager::kCallTimeout).count()),
      nullptr, &failure.error);
  // Only the arrival of a reply matters, not its content. After this the pointer is compared with
  // null but never followed.
  if (reply) g_variant_unref(reply);
  // The connection is closed after each request, so it must belong to this call alone and not be
  // shared.
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) reason = failure.text();
  return reply != nullptr;
}

}  // namespace

std::string fileUri(const std::filesystem::path& path) {
  GErrorText failure;
  gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &failure.error);
  if (!uri) return "file://" + path.string();
  std::string text(uri);
  g_free(uri);
  return text;
}

DesktopFileManager::DesktopFileManager(std::string opener)
    : opener_(std::move(opener)),
      queue_(makeRealQueue("pindrel.file-manager")),
      reaper_(makeRealQueue("pindrel.file-manager.opener")) {}

DesktopFileManager::~DesktopFileManager() = default;

void DesktopFileManager::showFolder(const std::filesystem::path& folder, std::string startupId,
                                    Done done) {
  show("ShowFolders", folder, folder, std::move(startupId), std::move(done));
}

void DesktopFileManager::showItem(const std::filesystem::path& file, std::string startupId,
                                  Done done) {
  // The bus call names the file, the fallback its folder: for /rec/a.wav the opener gets /rec.
  show("ShowItems", file, file.parent_path(), std::move(startupId), std::move(done));
}

void DesktopFileManager::show(const char* method, std::filesystem::path target,
                              std::filesystem::path folder, std::string startupId, Done done) {
  // The job owns copies of its arguments, but of `method` only the pointer, so callers must pass a
  // string literal or something that lives as long.
  queue_->async([this, method, target = std::move(target), folder = std::move(folder),
                 startupId = std::move(startupId), done = std::move(done)] {
    std::string reason;
    Shown shown = Shown::fileManager;
    if (!askFileManager(method, fileUri(target), startupId, reason)) {
      report("File manager: " + std::string(method) + " failed (" + reason +
             "), opening the folder with " + opener_);
      std::string error;
      auto child = ChildProcess::start(opener_, {folder.string()}, ChildProcess::Output::discarded,
                                       &error);
      if (child) {
        // Waited for, never ended: an opener may stay until the program it started closes.
        reaper_->async([child = std::make_shared<ChildProcess>(std::move(*child))] { child->wait(); });
        // Says only that the opener was started; how it ends is not looked at.
        shown = Shown::opener;
      } else {
        report("File manager: cannot start " + opener_ + ": " + error);
        shown = Shown::failed;
      }
    }
    // Runs inside the job, so a slow callback delays the requests queued behind it.
    if (done) done(shown);
  });
}

}  // namespace pindrel::platform
