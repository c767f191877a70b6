/*
 * Keeps an up mark for each of three base addresses and picks the first marked one in table order.
 * The marks are loaded from the settings, changed by recordProbe() and read under one lock, while
 * the table and its host set are const and need none. resolve() swaps a table address for the
 * current one, and address() builds on it to join a path without leaving that server.
 */
#include "common/pindrel_host.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::common {
namespace {

std::set<std::string> hostsOf(const PindrelHost::Addresses& all) {
  std::set<std::string> hosts;
  for (const auto& base : all) {
    if (auto url = platform::Url::parse(base)) hosts.insert(url->host());
  }
  return hosts;
}

// The constructor reads and recordProbe() writes under this key, so changing its form loses the
// stored marks.
std::string upKey(const std::string& base) { return "hostUp:" + base; }

}  // namespace

std::string trimSlashes(std::string_view text) {
  const std::size_t first = text.find_first_not_of('/');
  // Empty or all slashes: nothing is left, and the length below could not be computed. Otherwise
  // "//a/b/" gives first 2, last 4 and the three characters "a/b".
  if (first == std::string_view::npos) return std::string();
  const std::size_t last = text.find_last_not_of('/');
  return std::string(text.substr(first, last - first + 1));
}

const PindrelHost::Addresses& PindrelHost::builtIn() {
  static const Addresses addresses = {PINDREL_BASE_ADDRESS_1, PINDREL_BASE_ADDRESS_2,
                                      PINDREL_BASE_ADDRESS_3};
  return addresses;
}

PindrelHost::PindrelHost(Addresses all, platform::Defaults& defaults)
    : all_(std::move(all)), hosts_(hostsOf(all_)), defaults_(defaults) {
  // No lock is taken here, since no other thread can hold the object yet.
  for (std::size_t i = 0; i < all_.size(); ++i) {
    up_[i] = defaults_.boolValue(upKey(all_[i]), false);
  }
  up_[2] = true;
}

std::string PindrelHost::currentLocked() const {
  for (std::size_t i = 0; i < all_.size(); ++i) {
    if (up_[i]) return all_[i];
  }
  return all_[2];
}

std::string PindrelHost::current() const {
  platform::MutexLock lock(mutex_);
  return currentLocked();
}

std::string PindrelHost::resolve(std::string_view server) const {
  std::string trimmed = trimSlashes(server);
  for (const auto& base : all_) {
    // An exact text comparison after trimming, so a table entry matches only if it has no slash at
    // its own ends.
    if (trimmed == base) return current();
  }
  return trimmed;
}

std::optional<platform::Url> PindrelHost::address(std::string_view server,
                                                  std::string_view path) const {
  const std::string base = resolve(server);
  // A server that is no address of its own must not become one with the path: "htt3://" and
  // "/meetings/x" read as the host "meetings".
  const auto origin = platform::Url::parse(base);
  if (!origin) return std::nullopt;
  // The path is joined as plain text and could run into the port: a base ending in ":80" with the
  // path "80/x" would read as port 8080. Comparing with the origin catches that.
  auto url = platform::Url::parse(base + std::string(path));
  if (!url || url->scheme() != origin->scheme() || url->host() != origin->host() ||
      url->port() != origin->port()) {
    return std::nullopt;
  }
  return url;
}

std::optional<std::string> PindrelHost::recordProbe(const std::string& base, bool up) {
  std::optional<std::string> changed;
  bool known = false;
  {
    platform::MutexLock lock(mutex_);
    // Address 3 is never probed; a mark for it would break "always up".
    for (std::size_t i = 0; i + 1 < all_.size(); ++i) {
      if (all_[i] != base) continue;
      known = true;
      // Compares the choice, not the mark. With 1 down and 2 up, marking 1 up returns address 1;
      // marking 2 down after that changes nothing and returns nothing.
      const std::string before = currentLocked();
      up_[i] = up;
      const std::string after = currentLocked();
      if (before != after) changed = after;
      break;
    }
  }
  // An address outside the two probed ones leaves no setting behind.
  if (known) defaults_.set(upKey(base), up);
  return changed;
}

}  // namespace pindrel::common
