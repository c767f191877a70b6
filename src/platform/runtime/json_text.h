#pragma once
// Reading JSON text that comes from outside the program (settings files, the service's replies,
// the upload folder's files).
//
// nlohmann's parser is iterative, but copying, comparing, writing and destroying a value recurse
// once per level: a document nested some 100 000 levels deep parses and then overflows the stack
// at its first copy. Nothing this program reads needs more than a handful of levels, so a
// document deeper than kMaxJsonDepth is refused while it is parsed, as malformed text is.
//
// Pure functions; any thread.

#include <cstddef>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pindrel::platform {

inline constexpr std::size_t kMaxJsonDepth = 64;

// The value `text` holds, or a discarded value (is_discarded()) when it is not JSON or nests
// arrays and objects deeper than `maxDepth`. Never throws.
nlohmann::json parseJson(std::string_view text, std::size_t maxDepth = kMaxJsonDepth);

}  // namespace pindrel::platform
