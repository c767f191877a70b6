#pragma once
// Replacing a file whole: the bytes go to a temporary file beside it, which is then renamed over
// it, so a reader or a crash sees the old file or the new one, never a torn one.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pindrel::platform {

struct AtomicWriteOptions {
  mode_t mode = 0644;
  // The temporary file is the target's name followed by this; scans that skip leftovers rely on it.
  std::string temporarySuffix = ".tmp";
  // Flush to the disk before the rename, so that a power loss cannot leave an empty file.
  bool durable = true;
};

// Any thread. Returns the failure's description, or nothing; on failure the target is untouched
// and no temporary file is left.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                               std::span<const std::byte> bytes,
                                               const AtomicWriteOptions& options = {});

inline std::optional<std::string> writeFileAtomically(const std::filesystem::path& file,
                                                      std::string_view text,
                                                      const AtomicWriteOptions& options = {}) {
  return writeFileAtomically(file, std::as_bytes(std::span(text.data(), text.size())), options);
}

}  // namespace pindrel::platform
