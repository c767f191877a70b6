#pragma once
// Showing files and folders in the desktop's file manager: org.freedesktop.FileManager1 on the
// session bus, else xdg-open on the folder.
//
// Main thread.

#include <QDBusConnection>
#include <filesystem>

#include "model/model_services.h"

namespace pindrel::recording {
class Log;
}

namespace pindrel::shell {

class FileManagerReveal final : public model::Reveal {
 public:
  FileManagerReveal(QDBusConnection bus, recording::Log& log) : bus_(std::move(bus)), log_(log) {}
  void openFolder(const std::filesystem::path& folder) override;
  void showFile(const std::filesystem::path& file) override;

 private:
  void ask(const char* method, const std::filesystem::path& path, const std::filesystem::path& fallback);
  QDBusConnection bus_;
  recording::Log& log_;
};

}  // namespace pindrel::shell
