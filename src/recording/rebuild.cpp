/*
 * Turns a live file left in a recording folder into a local copy, and settles what happens to a
 * folder once its upload ends. startRebuild() claims the folder in a process-wide set, runs
 * rebuildNow() on a task, releases the claim and then reports on the main loop. Deleting a folder
 * consults the same set under the same lock, which keeps the two apart. The files in the folder
 * carry the state: the live file, the summary and the no-local-copy marker decide which path is
 * taken.
 */
#include "recording/rebuild.h"

#include <sys/stat.h>

#include <limits>
#include <mutex>
#include <set>
#include <string>

#include "platform/runtime/localization.h"
#include "recording/file_name.h"
#include "recording/local_copy.h"
#include "common/log.h"
#include "recording/recording_files.h"
#include "recording/summary.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

namespace fs = std::filesystem;

namespace {

// The folders being rebuilt in this process.
struct RunningRebuilds {
  platform::Mutex lock;
  std::set<std::string> folders GUARDED_BY(lock);

  static RunningRebuilds& shared() {
    static RunningRebuilds running;
    return running;
  }
  // Compares by text, so "/t/./talk" and "/t/talk" give one key.
  static std::string key(const fs::path& dir) { return dir.lexically_normal().string(); }

  bool begin(const fs::path& dir) {
    platform::MutexLock guard(lock);
    // Tests and claims in one step: insert reports false when the folder is already held, and the
    // caller must then not call end().
    return folders.insert(key(dir)).second;
  }
  void end(const fs::path& dir) {
    platform::MutexLock guard(lock);
    folders.erase(key(dir));
  }
};

std::string folderName(const fs::path& dir) {
  fs::path clean = dir.lexically_normal();
  // A path ending in a slash has an empty last part: "/t/talk/" becomes "/t/talk", which gives
  // "talk".
  if (!clean.has_filename()) clean = clean.parent_path();
  return clean.filename().string();
}

void deleteLeftovers(const std::string& name) {
  std::error_code ec;
  fs::directory_iterator it(files::recordingsFolder(), ec);
  if (ec) return;
  for (const fs::directory_entry& entry : it) {
    std::string entryName = entry.path().filename().string();
    struct stat st{};
    // lstat doesn't follow symbolic links, so a link counts as not regular and is kept, whatever
    // it points to.
    bool readable = ::lstat(entry.path().c_str(), &st) == 0;
    bool regular = readable && S_ISREG(st.st_mode);
    std::optional<std::uintmax_t> size;
    if (readable) size = static_cast<std::uintmax_t>(st.st_size);
    if (isLeftoverToDelete(entryName, name, regular, size)) fs::remove(entry.path(), ec);
  }
}

}  // namespace

// For folder "talk", an empty "talk.mp4" goes, one with content stays, and "talk.mp4" followed by
// the export mark goes at any size. "talk (2).mp4" stays, as a blank follows the name instead of a
// dot.
bool isLeftoverToDelete(std::string_view entryName, std::string_view folderName, bool regularFile,
                        std::optional<std::uintmax_t> size) {
  if (!regularFile || !size) return false;
  // The length test comes first, so that the index of the dot is within the name.
  if (entryName.size() <= folderName.size() || entryName.substr(0, folderName.size()) != folderName ||
      entryName[folderName.size()] != '.') {
    return false;
  }
  return *size == 0 || entryName.find(files::kExportTempMark) != std::string_view::npos;
}

Rebuilder::Rebuilder(platform::Runtime& runtime, Log& log, platform::MediaExporter& exporter)
    : runtime_(runtime), log_(log), exporter_(exporter) {}

std::vector<fs::path> Rebuilder::unfinishedDirs() {
  std::vector<fs::path> dirs;
  std::error_code ec;
  fs::directory_iterator it(files::tracksFolder(), ec);
  if (ec) return dirs;
  for (const fs::directory_entry& entry : it) {
    const fs::path& dir = entry.path();
    if (!files::nameTaken(dir / files::kInfo) && files::nameTaken(dir / files::kLiveFile)) {
      dirs.push_back(dir);
    }
  }
  return dirs;
}

void Rebuilder::recover(const fs::path& dir, Completion completion) {
  startRebuild(dir, nullptr, std::move(completion));
}

void Rebuilder::startRebuild(const fs::path& dir, std::function<void()> whileHeld,
                             Completion completion) {
  std::string name = folderName(dir);
  log_.write("Found an interrupted recording: " + Log::quoted(name) +
                      " — rebuilding the file");
  // Claimed on the caller's thread, before the task exists, so two quick calls can't both start
  // one.
  if (!RunningRebuilds::shared().begin(dir)) {
    log_.write("Already rebuilding " + Log::quoted(name));
    // Posted rather than called, so the completion doesn't run inside the caller's own call.
    runtime_.mainLoop().post([completion = std::move(completion)] {
      if (completion) completion(std::nullopt);
    });
    return;
  }
  runtime_.startTask("rebuild " + name, [this, dir, whileHeld = std::move(whileHeld),
                                         completion = std::move(completion)](
                                            platform::TaskContext&) {
    std::optional<fs::path> saved = rebuildNow(dir);
    // The order matters: whileHeld may still write into the folder, but after end() another thread
    // may delete it, so nothing below touches it.
    if (whileHeld) whileHeld();
    RunningRebuilds::shared().end(dir);
    runtime_.mainLoop().post([completion, saved] {
      if (completion) completion(saved);
    });
  });
}

std::optional<fs::path> Rebuilder::rebuildNow(const fs::path& dir) {
  std::string name = folderName(dir);
  // The copy is named after the folder, kept as short as a new recording's name, so that the
  // suffixes and the export's temporary name still fit a file name.
  std::string base = fileTitle(name, std::numeric_limits<std::size_t>::max(), kMaxBaseNameBytes);
  fs::path live = dir / files::kLiveFile;
  // Matches on `base`, the name copies carry, and runs before the export so that the new temporary
  // file isn't among those deleted.
  deleteLeftovers(base);

  platform::MediaInfo info = exporter_.inspect(live);
  bool video = info.videoTracks > 0;
  // Whole seconds, rounded down, for the summary and the log: 61.9 s is given as 61. The copy
  // itself isn't shortened.
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(info.length);
  std::optional<fs::path> saved;
  if (info.readable && info.length > platform::Duration(0)) {
    LocalCopyResult copy = exportLocalCopy(
        exporter_, live, base, video ? platform::ExportKind::mp4 : platform::ExportKind::m4a,
        std::nullopt);
    saved = copy.saved;
    if (!saved) log_.write("Rebuild failed: " + Log::quoted(copy.error));
  }
  std::error_code ec;
  // The live file goes only once a copy exists; otherwise it may be all that is left of the
  // recording.
  if (saved) fs::remove(live, ec);
  fs::remove(dir / files::kNoLocalCopy, ec);
  RecoverySummary summary{runtime_.clock().wallNow(), whole.count(), name, video};
  // Written even when nothing was saved. With it in place unfinishedDirs() passes the folder over,
  // so a live file that can't be rebuilt isn't listed again.
  files::writeSummaryFile(log_, dir / files::kInfo, summaryText(recoverySummaryJson(summary)));
  if (saved) {
    log_.write(platform::localized("Interrupted recording saved on this Mac: ") + Log::quoted(saved->string()) +
                        " (" + std::to_string(whole.count()) + " s)");
  } else {
    log_.write("Interrupted recording: nothing to rebuild");
  }
  return saved;
}

void Rebuilder::afterUpload(const fs::path& tracksDir, bool success) {
  if (!files::nameTaken(tracksDir / files::kNoLocalCopy)) return;
  if (success) {
    if (removeFolderUnlessRebuilding(tracksDir)) {
      log_.write(
          platform::localized("Pindrel has the whole recording — removed the pieces from this Mac (keep a copy is off)"));
    } else {
      log_.write("Pindrel has the whole recording — the pieces stay until the running "
                          "rebuild of " + Log::quoted(folderName(tracksDir)) + " ends");
    }
    return;
  }
  // Without a live file there is nothing to rebuild from, and the folder is left as it is.
  if (!files::nameTaken(tracksDir / files::kLiveFile)) return;
  log_.write(platform::localized("Upload did not complete — saving the recording on this Mac so nothing is lost"));
  // Read now, because rebuildNow() overwrites this file. If there is none, the recovery summary
  // stays.
  std::optional<std::string> finishing = files::readWholeFile(tracksDir / files::kInfo);
  fs::path info = tracksDir / files::kInfo;
  // The finishing summary replaces the recovery summary, before the folder is let go.
  startRebuild(
      tracksDir,
      [this, info, finishing] {
        if (finishing) files::writeSummaryFile(log_, info, *finishing);
      },
      nullptr);
}

bool Rebuilder::removeFolderUnlessRebuilding(const fs::path& dir) {
  RunningRebuilds& running = RunningRebuilds::shared();
  // Held through the deletion, not just the test: begin() needs the same lock, so no rebuild can
  // claim the folder while it is being removed.
  platform::MutexLock guard(running.lock);
  if (running.folders.count(RunningRebuilds::key(dir)) != 0) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return true;
}

}  // namespace pindrel::recording
