#pragma once
// Putting a whole folder in place of another in one step, so that a reader or a crash finds the
// old folder or the new one, never a mix; and copying a folder tree (for moves between file
// systems and copies from removable media).
//
// Any thread; blocks while it works.

#include <filesystem>
#include <optional>
#include <string>

namespace pindrel::platform::updates {

// Puts `replacement` at `target`. When `target` existed, the old folder ends up at
// `replacement`'s path, for the caller to remove; when it did not, `replacement` is renamed.
// Both must lie on one file system. On failure nothing has moved (a step already taken is put
// back) and the reason is returned.
std::optional<std::string> swapInto(const std::filesystem::path& replacement,
                                    const std::filesystem::path& target);

// Copies the tree at `from` to `to` (which must not exist): files, folders and symbolic links as
// links, with their permission bits. On failure `to` is removed and the reason returned.
std::optional<std::string> copyTree(const std::filesystem::path& from,
                                    const std::filesystem::path& to);

// A name beside `target` for work in progress (".<name>.<what>-<pid>"), on the same file system.
std::filesystem::path scratchPathBeside(const std::filesystem::path& target, const std::string& what);

}  // namespace pindrel::platform::updates
