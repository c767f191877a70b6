/*
 * Builds per-process folders below a temporary home; each writer creates the folder it needs, so
 * identities can be added in whatever order and mix a test wants.
 */
#pragma once
// A fake proc tree with one folder per process, for code that reads process identities.

#include <filesystem>
#include <initializer_list>
#include <string>

#include "support/temp_home.h"

namespace pindrel::testing {

class FakeProc {
 public:
  FakeProc() : root_(home_.root() / "proc") { std::filesystem::create_directories(root_); }
  const std::filesystem::path& root() const { return root_; }

  void exe(int pid, const std::string& target) {
    std::filesystem::create_directories(dir(pid));
    // The link target need not exist. A second call for the same pid throws, since the link is
    // already there, unless remove() came first.
    std::filesystem::create_symlink(target, dir(pid) / "exe");
  }
  void flatpakInfo(int pid, const std::string& text) {
    std::filesystem::create_directories(dir(pid) / "root");
    writeFile(dir(pid) / "root" / ".flatpak-info", text);
  }
  void environ(int pid, std::initializer_list<std::string> entries) {
    std::filesystem::create_directories(dir(pid));
    std::string block;
    // Each entry ends in a NUL, as in Linux's own environ files: "A=1" and "B=2" give 8 bytes.
    for (const auto& e : entries) block += e + '\0';
    writeFile(dir(pid) / "environ", block);
  }
  void remove(int pid) { std::filesystem::remove_all(dir(pid)); }

 private:
  std::filesystem::path dir(int pid) const { return root_ / std::to_string(pid); }
  // Must stay declared before root_, whose initializer reads it.
  TempHome home_;
  std::filesystem::path root_;
};

}  // namespace pindrel::testing
