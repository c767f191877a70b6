#pragma once
// Making a recording's local copy in the recordings folder.
//
// The copy is written to a temporary name beside its destination and renamed into place, so a
// failed or interrupted export never leaves a partial file under the copy's name. The rename
// never replaces a file: when another copy took the name meanwhile, the next free name is used.
// Blocking; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/media/media_export.h"

namespace pindrel::recording {

std::string_view extensionFor(platform::ExportKind kind);

struct LocalCopyResult {
  std::optional<std::filesystem::path> saved;
  std::string error;  // the export's failure, when nothing was saved
};

// Copies the first `length` of `live` (all of it without a length) to a free name made of `base`.
LocalCopyResult exportLocalCopy(platform::MediaExporter& exporter,
                                const std::filesystem::path& live, std::string_view base,
                                platform::ExportKind kind,
                                std::optional<platform::Duration> length);

// Moves `file` to a free name made of `base` and `ext` in the recordings folder.
std::optional<std::filesystem::path> moveIntoPlace(const std::filesystem::path& file,
                                                   std::string_view base, std::string_view ext);

}  // namespace pindrel::recording
