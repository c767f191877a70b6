/*
 * Asks the file manager over D-Bus to show a path and, if the call fails, starts xdg-open on a
 * folder instead. The call is asynchronous, so ask() returns before either outcome is known.
 */
#include "shell/file_manager.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QUrl>

#include "common/log.h"
#include "platform/runtime/child_process.h"

namespace pindrel::shell {

void FileManagerReveal::openFolder(const std::filesystem::path& folder) { ask("ShowFolders", folder, folder); }

// The fallback is the parent folder, because xdg-open on the file itself would open it in an
// application.
void FileManagerReveal::showFile(const std::filesystem::path& file) { ask("ShowItems", file, file.parent_path()); }

void FileManagerReveal::ask(const char* method, const std::filesystem::path& path,
                            const std::filesystem::path& fallback) {
  QDBusMessage call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                     "org.freedesktop.FileManager1", method);
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded)}
       << QString();
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(call));
  QObject::connect(pending, &QDBusPendingCallWatcher::finished, [this, fallback](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    // Any error leads to the fallback, including one returned by a running file manager.
    if (!w->isError()) return;
    // No file manager on the bus: the desktop's opener shows the folder.
    std::string why;
    auto opener = platform::ChildProcess::start("xdg-open", {fallback.string()},
                                                platform::ChildProcess::Output::discarded, &why);
    if (!opener) {
      log_.write("File manager: cannot show " + recording::Log::quoted(fallback.string()) + ": " + why);
      return;
    }
    // Let it run on: its end is reaped when the handle goes at the next reveal or at exit.
    opener->waitFor(std::chrono::milliseconds(0));
    static std::vector<platform::ChildProcess> openers;
    // The zero timeout polls without blocking the main thread.
    std::erase_if(openers, [](platform::ChildProcess& p) { return p.waitFor(std::chrono::milliseconds(0)); });
    openers.push_back(std::move(*opener));
  });
}

}  // namespace pindrel::shell
