#pragma once
// Reading what a mode printed.

#include <string>

namespace pindrel::testing {

// The rest of the first line of `out` that begins with `prefix` (anywhere in `out`); empty when
// there is none.
inline std::string lineAfter(const std::string& out, const std::string& prefix) {
  auto at = out.find(prefix);
  if (at == std::string::npos) return {};
  auto end = out.find('\n', at);
  return out.substr(at + prefix.size(), end - at - prefix.size());
}

}  // namespace pindrel::testing
