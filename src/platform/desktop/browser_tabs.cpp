#include "platform/desktop/browser_tabs.h"

namespace pindrel::platform {

SessionFileTabReader::SessionFileTabReader(std::optional<std::filesystem::path> configRoot)
    : configRoot_(std::move(configRoot)) {}

TabListing SessionFileTabReader::tabLines(std::string_view, std::string_view browserName) {
  return TabsUnreadable{std::string(browserName) + ": tab reading not built yet"};
}

}  // namespace pindrel::platform
