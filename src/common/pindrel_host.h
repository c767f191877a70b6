#pragma once
// Which of the web service's three built-in base addresses the application talks to.
//
// Base address 1 (primary) and 2 (secondary) are probed; 3 (fallback) is never probed and always
// counts as up. Stored server strings (the account's, a meeting's) are resolved through the table
// just before each request, so that work begun against one built-in address follows the service
// to the address in use. A server string that is not built in is used as written.
//
// Any thread: one lock guards the up marks; the settings write happens after it is released.

#include <array>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/runtime/defaults.h"
#include "platform/net/url.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::common {

// `text` without every "/" at both ends (the middle is kept).
std::string trimSlashes(std::string_view text);

class PindrelHost {
 public:
  using Addresses = std::array<std::string, 3>;

  // The addresses the build was configured with.
  static const Addresses& builtIn();
  // The up marks start from the settings "hostUp:" + address (absent reads as false); address 3 is
  // then marked up whatever was stored.
  PindrelHost(Addresses all, platform::Defaults& defaults);

  const Addresses& all() const { return all_; }
  // The host names of all(); an address without a host is left out.
  const std::set<std::string>& hosts() const { return hosts_; }

  // The first of addresses 1, 2, 3 that is marked up.
  std::string current() const;
  // `server` trimmed of "/" at both ends, replaced by current() when it is a built-in address.
  std::string resolve(std::string_view server) const;
  // The resolved `server` followed by `path`, when the server is a valid address and the whole
  // one is on the server's scheme, host and port.
  std::optional<platform::Url> address(std::string_view server, std::string_view path) const;

  // The answer of one probe of `base`: marks it, stores the mark under "hostUp:" + base, and
  // returns the new current address when the answer changed it.
  std::optional<std::string> recordProbe(const std::string& base, bool up);

 private:
  const Addresses all_;
  const std::set<std::string> hosts_;
  platform::Defaults& defaults_;
  mutable platform::Mutex mutex_;
  std::array<bool, 3> up_ GUARDED_BY(mutex_){};

  std::string currentLocked() const REQUIRES(mutex_);
};

}  // namespace pindrel::common
