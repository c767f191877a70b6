#pragma once
// User-visible texts. The English text is the key; the Linux catalog gives the few texts that
// name a place or tool this platform does not have their Linux wording. Everything else is shown
// as it stands.

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace pindrel::platform {

// Any thread.
std::string localized(std::string_view key);

using FormatArg = std::variant<std::string, std::int64_t>;

// Looks `key` up, then fills its placeholders in order: "%@" takes a text, unchanged; "%ld" and
// "%02ld" take an integer (the latter at least two digits, zero-padded); "%%" is a percent sign.
// Digits are written in the current locale's plain form, without grouping. A placeholder without
// an argument, or of the wrong kind, is left as it stands.
std::string formatLocalized(std::string_view key, std::initializer_list<FormatArg> args);

}  // namespace pindrel::platform
