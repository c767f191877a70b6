#pragma once
// The application folder, "Pindrel Recorder": the executable and everything it reads at run time,
// with "Info.json" at its top, which names the application and its version:
//
//   {"identifier": "com.pindrel.recorder", "version": "1.2.0", "shortVersion": "1.2"}
//
// A program run from elsewhere (a build folder) has no application folder: it reports the version
// "dev" and does not update itself.
//
// Any thread.

#include <filesystem>
#include <optional>
#include <string>

namespace pindrel::platform::updates {

inline constexpr const char* kAppFolderName = "Pindrel Recorder";
inline constexpr const char* kInfoFileName = "Info.json";
inline constexpr const char* kExecutableName = "pindrel-recorder";

struct AppInfo {
  std::string identifier;
  std::string version;       // compared with the feed's versions
  std::string shortVersion;  // shown; the version when the file gives none
};

struct AppFolder {
  std::filesystem::path root;        // the folder itself
  std::filesystem::path executable;  // root / kExecutableName
  AppInfo info;
};

// The info file of the folder at `root`; nothing when it is missing, unreadable, or names no
// identifier or no version.
std::optional<AppInfo> readAppInfo(const std::filesystem::path& root);

// The application folder around `executable`: its own folder when that holds an info file.
std::optional<AppFolder> appFolderOf(const std::filesystem::path& executable);

// This process's executable (/proc/self/exe), and its application folder.
std::filesystem::path runningExecutable();
std::optional<AppFolder> runningAppFolder();

// What the application shows as its version: the folder's short version, else "dev".
std::string currentVersion(const std::optional<AppFolder>& folder);

}  // namespace pindrel::platform::updates
