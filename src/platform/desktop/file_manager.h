#pragma once
// Showing a folder, or one file selected in its folder, in the desktop's file manager.
//
// The desktop backend asks org.freedesktop.FileManager1 on the session bus (ShowFolders for a
// folder, ShowItems for one file) through GDBus, waiting at most kCallTimeout, with the startup
// id that lets the file manager bring its window forward. When the call fails (no file manager
// owns the name or can be started for it, the bus is out of reach, no answer in time) it opens
// the folder with the desktop's opener instead, as an argument list, never through a shell. The
// work runs on a queue of its own; requests are done one after the other, in the order given.
//
// Any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/dispatch.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform {

class FileManager {
 public:
  enum class Shown {
    fileManager,  // the file manager took the request
    opener,       // the opener was started with the folder
    failed,       // neither
  };
  // Runs on the file manager's queue, once the request is done.
  using Done = std::function<void(Shown)>;

  virtual ~FileManager() = default;
  // Any thread; returns at once.
  virtual void showFolder(const std::filesystem::path& folder, std::string startupId,
                          Done done = nullptr) = 0;
  // Any thread; returns at once. The opener (the fallback) gets the file's folder.
  virtual void showItem(const std::filesystem::path& file, std::string startupId,
                        Done done = nullptr) = 0;
};

class DesktopFileManager final : public FileManager {
 public:
  static constexpr auto kCallTimeout = std::chrono::seconds(5);

  // `opener` is the program started for the fallback, found on $PATH.
  explicit DesktopFileManager(std::string opener = "xdg-open");
  ~DesktopFileManager() override;
  void showFolder(const std::filesystem::path& folder, std::string startupId, Done done) override;
  void showItem(const std::filesystem::path& file, std::string startupId, Done done) override;

 private:
  void show(const char* method, std::filesystem::path target, std::filesystem::path folder,
            std::string startupId, Done done);
  const std::string opener_;
  std::unique_ptr<SerialQueue> queue_;
  std::unique_ptr<SerialQueue> reaper_;  // waits for openers to end, so that none is left a zombie
};

// The file URI of an absolute path, its bytes percent-encoded where a URI needs it.
std::string fileUri(const std::filesystem::path& path);

// A file manager that only records, for tests.
class RecordingFileManager final : public FileManager {
 public:
  struct Request {
    std::string method;  // "ShowFolders" or "ShowItems"
    std::filesystem::path path;
    std::string startupId;
    friend bool operator==(const Request&, const Request&) = default;
  };
  explicit RecordingFileManager(Shown answer = Shown::fileManager) : answer_(answer) {}
  void showFolder(const std::filesystem::path& folder, std::string startupId, Done done) override {
    record({"ShowFolders", folder, std::move(startupId)}, done);
  }
  void showItem(const std::filesystem::path& file, std::string startupId, Done done) override {
    record({"ShowItems", file, std::move(startupId)}, done);
  }
  std::vector<Request> requests() const {
    MutexLock lock(mutex_);
    return requests_;
  }

 private:
  void record(Request request, const Done& done) {
    {
      MutexLock lock(mutex_);
      requests_.push_back(std::move(request));
    }
    if (done) done(answer_);
  }
  const Shown answer_;
  mutable Mutex mutex_;
  std::vector<Request> requests_ GUARDED_BY(mutex_);
};

}  // namespace pindrel::platform
