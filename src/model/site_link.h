#pragma once
// Links of the "pindrel:" scheme from the service's web site, read by our own small parser so
// that nothing is normalised before the action is compared: the action is the host as written,
// or, without a host, the path trimmed of "/"; the query is split at "&" and each item at its
// first "=". Names and values are kept raw and decoded when read.
//
// Any thread; value types.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/url.h"

namespace pindrel::model {

class SiteLink {
 public:
  // Nothing for another scheme, a text with control characters, or a broken percent escape.
  static std::optional<SiteLink> parse(std::string_view text);

  const std::string& action() const { return action_; }
  // The link as it came.
  const std::string& raw() const { return raw_; }
  // The first item named `name`: its value percent-decoded, with "+" read as a blank unless
  // `keepPlus`; nothing when there is no such item or it has no "=".
  std::optional<std::string> value(std::string_view name, bool keepPlus = false) const;
  // Every item, names and values percent-decoded, "+" kept, as the account's connect expects.
  std::vector<platform::QueryItem> items() const;

 private:
  struct RawItem {
    std::string name;
    std::optional<std::string> value;
  };
  std::string raw_;
  std::string action_;
  std::vector<RawItem> items_;
};

}  // namespace pindrel::model
