#pragma once
// The standard folders, read from the environment each time with the XDG defaults.

#include <filesystem>

namespace pindrel::platform::paths {

// $HOME, else the password database's home folder.
std::filesystem::path home();
// $XDG_CONFIG_HOME when absolute, else ~/.config.
std::filesystem::path configHome();
// $XDG_DATA_HOME when absolute, else ~/.local/share.
std::filesystem::path dataHome();
// $XDG_STATE_HOME when absolute, else ~/.local/state.
std::filesystem::path stateHome();
// $XDG_CACHE_HOME when absolute, else ~/.cache.
std::filesystem::path cacheHome();
// $XDG_RUNTIME_DIR when absolute, else a private folder under the temporary folder.
std::filesystem::path runtimeDir();

// The application's own folder name under the XDG folders.
inline constexpr const char* kAppFolder = "Pindrel Recorder";

}  // namespace pindrel::platform::paths
