#pragma once
// Release archives made by tests (.tar.gz through libarchive), good ones and hostile ones.

#include <filesystem>
#include <string>
#include <vector>

namespace pindrel::testing {

struct TarEntry {
  enum class Kind { file, directory, symlink, hardlink, characterDevice, fifo };
  std::string path;
  Kind kind = Kind::file;
  std::string content;     // files
  std::string linkTarget;  // links
  int mode = 0644;
};

// Writes the entries, in order, as a gzip-compressed tar file.
void writeTarGz(const std::filesystem::path& file, const std::vector<TarEntry>& entries);

// The entries of an application folder "Pindrel Recorder" of `version`, with an executable
// script that prints `marker`.
std::vector<TarEntry> appFolderEntries(const std::string& version, const std::string& marker = "new",
                                       const std::string& identifier = "com.pindrel.recorder");

// The same folder on disk under `parent` (for an installed copy).
std::filesystem::path makeAppFolder(const std::filesystem::path& parent, const std::string& version,
                                    const std::string& marker = "old");

std::string readWholeFile(const std::filesystem::path& file);

}  // namespace pindrel::testing
