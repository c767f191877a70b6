#pragma once
// Which addresses the updater fetches from: https, or http to this computer only (the tests'
// doubles on 127.0.0.1). Applied to the feed, whatever its source (the "updateFeedURL" setting
// included), and to the archive address the feed gives.
//
// Pure; any thread.

#include <optional>
#include <string>
#include <string_view>

#include "platform/net/url.h"

namespace pindrel::platform::updates {

// The parsed address, or nothing; `why` then says what is wrong with it.
std::optional<Url> acceptedUpdateAddress(std::string_view text, std::string* why = nullptr);

}  // namespace pindrel::platform::updates
