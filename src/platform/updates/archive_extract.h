#pragma once
// Unpacking a release archive (.tar.gz, libarchive) into an empty folder, refusing anything that
// could reach outside it.
//
// Every entry must lie inside the one top folder `topFolder`. Refused, before anything is
// written: absolute paths, ".." in a path, an entry inside a path that the archive makes a
// link, symbolic links that are absolute or whose ".." would leave the top folder (".." only at
// the start of the target, so that no later link can turn it around), hard links to anything but
// another entry's path, and devices, pipes and sockets. Permission bits are kept without
// set-user, set-group or sticky bits; owners are not restored.
//
// Any thread; blocks while it reads and writes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pindrel::platform::updates {

enum class EntryKind { file, directory, symlink, hardlink, other };

struct ArchiveEntryInfo {
  std::string path;        // as the archive gives it
  EntryKind kind = EntryKind::file;
  std::string linkTarget;  // for links
};

// Why the entry may not be unpacked under `topFolder`, or nothing when it may. Pure.
std::optional<std::string> refusalFor(const ArchiveEntryInfo& entry, std::string_view topFolder);

// Unpacks `archive` into `destination` (which must exist and be empty); the top folder then
// stands at destination / topFolder. `progress` gets fractions from 0 to 1 as the archive is
// read. Returns the reason it failed, or nothing; after a failure the destination may hold part
// of the archive, for the caller to remove.
std::optional<std::string> extractArchive(const std::filesystem::path& archive,
                                          const std::filesystem::path& destination,
                                          std::string_view topFolder,
                                          const std::function<void(double)>& progress = {});

}  // namespace pindrel::platform::updates
