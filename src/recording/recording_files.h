#pragma once
// Where recordings live on disk and what their folders hold.
//
//   ~/Pindrel Recordings/                 the local copies
//   ~/Pindrel Recordings/.tracks/<base>/  one working folder per recording:
//       call.m4a, mic.m4a                 the two track files
//       live.mp4                          every piece of the live file, appended in number order
//       live-audio.mp4                    the spare sound-only live file, when there is one
//       no-local-copy                     marker: the user wants no local copy
//       upload/                           the uploader's folder
//       info.json, log.txt                written when the recording is finished or rebuilt
//
// The folders are read from the environment on each call. Any thread.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/log.h"

namespace pindrel::recording::files {

inline constexpr const char* kRecordingsFolder = "Pindrel Recordings";
inline constexpr const char* kTracksFolder = ".tracks";
inline constexpr const char* kCallTrack = "call.m4a";
inline constexpr const char* kMicTrack = "mic.m4a";
inline constexpr const char* kLiveFile = "live.mp4";
inline constexpr const char* kSpareLiveFile = "live-audio.mp4";
inline constexpr const char* kNoLocalCopy = "no-local-copy";
inline constexpr const char* kUploadFolder = "upload";
inline constexpr const char* kInfo = "info.json";
inline constexpr const char* kLog = "log.txt";
// The export writes to the copy's name followed by this and a random tail, then renames.
inline constexpr const char* kExportTempMark = ".sb-";

std::filesystem::path recordingsFolder();
std::filesystem::path tracksFolder();

// Anything (a file, a folder, a dangling link) has this name.
bool nameTaken(const std::filesystem::path& path);

// The first of numberedName(base, 1, ext), numberedName(base, 2, ext), ... in `folder` for which
// `taken` is false.
std::filesystem::path firstFreeName(const std::filesystem::path& folder, std::string_view base,
                                    std::string_view ext,
                                    const std::function<bool(const std::filesystem::path&)>& taken);

// A name for a local copy in the recordings folder that nothing holds yet. Nothing is reserved.
std::filesystem::path uniqueURL(std::string_view base, std::string_view ext);

// Makes a new recording folder in ".tracks" named `base`, or `base (n)` when taken, creating the
// missing parents. Throws std::filesystem::filesystem_error when it cannot.
std::filesystem::path createRecordingFolder(std::string_view base);

// Creates an empty file, replacing one that exists. Returns false on failure.
bool createEmptyFile(const std::filesystem::path& file);

// Writes a summary file of a recording folder ("info.json", "log.txt") to a temporary file beside
// it and renames it into place, so a reader sees the old content or the new, never half of it. A
// failure is logged ("Could not write <name> in <folder>: <why>"). Returns whether it was written.
bool writeSummaryFile(Log& log, const std::filesystem::path& file, std::string_view text);

// The whole file, or nothing when it cannot be read.
std::optional<std::string> readWholeFile(const std::filesystem::path& file);

}  // namespace pindrel::recording::files
