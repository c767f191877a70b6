#pragma once
// Gives a test its own HOME and XDG folders in a fresh temporary folder, so that no test touches
// the user's own files or settings. The environment is restored and the folder removed at the end.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace pindrel::testing {

class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path configHome() const { return root_ / "config"; }
  std::filesystem::path stateHome() const { return root_ / "state"; }
  std::filesystem::path runtimeDir() const { return root_ / "runtime"; }

 private:
  std::filesystem::path root_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// /dev/null open for writing, closed when the object goes: the error output of a log made in a
// test. Declare it before the log, so that it outlives the log's queue, which writes to it.
class DevNull {
 public:
  DevNull();
  ~DevNull();
  DevNull(const DevNull&) = delete;
  DevNull& operator=(const DevNull&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Reads a whole file; empty when it does not exist.
std::string readFile(const std::filesystem::path& file);
void writeFile(const std::filesystem::path& file, const std::string& text);

}  // namespace pindrel::testing
