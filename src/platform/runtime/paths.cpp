/*
 * Each folder comes from its environment variable when that holds an absolute path, and otherwise
 * from a fallback, which for the config, data, state and cache folders is built on home(). Nothing
 * is cached, so a changed variable shows in the next call.
 */
#include "platform/runtime/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace pindrel::platform::paths {
namespace {

// The XDG rule: a relative path in these variables is invalid and ignored.
std::filesystem::path absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // The null test must come first. An empty value fails the slash test, so it counts as unset.
  if (value == nullptr || value[0] != '/') return {};
  return value;
}

}  // namespace

std::filesystem::path home() {
  if (auto fromEnv = absoluteEnv("HOME"); !fromEnv.empty()) return fromEnv;
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  // Last resort, so that callers still get an absolute path.
  return "/";
}

std::filesystem::path configHome() {
  if (auto fromEnv = absoluteEnv("XDG_CONFIG_HOME"); !fromEnv.empty()) return fromEnv;
  return home() / ".config";
}

std::filesystem::path dataHome() {
  if (auto fromEnv = absoluteEnv("XDG_DATA_HOME"); !fromEnv.empty()) return fromEnv;
  return home() / ".local" / "share";
}

std::filesystem::path stateHome() {
  if (auto fromEnv = absoluteEnv("XDG_STATE_HOME"); !fromEnv.empty()) return fromEnv;
  return home() / ".local" / "state";
}

std::filesystem::path cacheHome() {
  if (auto fromEnv = absoluteEnv("XDG_CACHE_HOME"); !fromEnv.empty()) return fromEnv;
  return home() / ".cache";
}

std::filesystem::path runtimeDir() {
  if (auto fromEnv = absoluteEnv("XDG_RUNTIME_DIR"); !fromEnv.empty()) return fromEnv;
  // The user id keeps accounts that share a temporary folder apart: user 1000 gets
  // pindrel-runtime-1000.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pindrel-runtime-" + std::to_string(getuid()));
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

}  // namespace pindrel::platform::paths
