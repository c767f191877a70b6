/*
 * Points the process environment at a test's own folders and puts it back afterwards. Both
 * environment classes record the earlier value before they overwrite it and restore it on
 * destruction. The environment is shared by the whole process, so objects that set the same
 * variable must go in the reverse order of their creation.
 */
#include "support/temp_home.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace pindrel::testing {
namespace {

std::optional<std::string> getEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // Unset stays distinct from set but empty, so restoring removes a variable that was not there
  // before.
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "pindrel-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so `pattern` holds the real folder name afterwards.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = pattern;
  const std::map<std::string, std::filesystem::path> vars = {
      {"HOME", home()},
      {"XDG_CONFIG_HOME", configHome()},
      {"XDG_STATE_HOME", stateHome()},
      {"XDG_RUNTIME_DIR", runtimeDir()},
      // Where they would be under the new HOME anyway; set, so that a value of the test's own
      // environment cannot lead a test to the user's real desktop entries or caches.
      {"XDG_DATA_HOME", home() / ".local" / "share"},
      {"XDG_CACHE_HOME", home() / ".cache"},
  };
  for (const auto& [name, dir] : vars) {
    std::filesystem::create_directories(dir);
    saved_[name] = getEnv(name);
    setEnv(name, dir.string());
  }
  ::chmod(runtimeDir().c_str(), 0700);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) setEnv(name, value);
  std::error_code ec;
  // The error_code form reports a failed removal without throwing out of the destructor.
  std::filesystem::remove_all(root_, ec);
}

// `old_` is read through `name_`, since `name` has been moved from; `name_` must therefore stay
// declared first.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value)
    : name_(std::move(name)), old_(getEnv(name_)) {
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
  // Missing parent folders are made first, because opening the stream would not create them.
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

DevNull::DevNull() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}

DevNull::~DevNull() { ::close(fd_); }

}  // namespace pindrel::testing
