#pragma once
// The user's trash as the desktop's file managers keep it (the XDG trash in
// $XDG_DATA_HOME/Trash): the item under files/, its original place and time under info/.
//
// Any thread; blocks while it moves.

#include <filesystem>
#include <optional>
#include <string>

namespace pindrel::platform {

// The trash folder: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::filesystem::path homeTrash();

// Moves `item` into the trash under a free name; across file systems it is copied, then removed.
// The trash shows it under the name and place of `originalLocation` (an item already moved
// aside under a temporary name is shown where it stood), else of `item`. Returns the reason it
// failed, or nothing; on failure `item` is where it was.
std::optional<std::string> moveToTrash(const std::filesystem::path& item,
                                       std::string_view deletionDate,
                                       const std::filesystem::path& originalLocation = {});

}  // namespace pindrel::platform
