/*
 * Forwards both reveal requests to the platform's file manager, asking for the startup id anew at
 * each call.
 */
#include "model/finder_reveal.h"

namespace pindrel::model {

void FinderReveal::openFolder(const std::filesystem::path& folder) {
  fileManager_.showFolder(folder, currentStartupId(), nullptr);
}

void FinderReveal::showFile(const std::filesystem::path& file) {
  fileManager_.showItem(file, currentStartupId(), nullptr);
}

}  // namespace pindrel::model
