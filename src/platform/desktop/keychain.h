#pragma once
// Secret items by service and account (generic passwords), kept in the desktop's Secret Service
// (gnome-keyring, KWallet) through libsecret, never in a file of ours.
//
// Each save replaces: the old item is deleted first, so at most one item exists per service and
// account. When no Secret Service can be reached, a load gives nothing and a save answers false;
// the first such failure is reported once with its reason, later ones are silent.
//
// Any thread; the calls are synchronous D-Bus exchanges and may take a moment.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform {

class Keychain {
 public:
  virtual ~Keychain() = default;
  // The stored value as UTF-8 text; nothing for no item, an unreachable store, or bytes that
  // are not valid UTF-8.
  std::optional<std::string> load(std::string_view service, std::string_view account);
  // Replaces the item with these bytes; false when the store did not keep them.
  [[nodiscard]] virtual bool save(std::string_view service, std::string_view account,
                                  std::string_view value) = 0;
  // Removes the item; removing a missing one is no error.
  virtual void remove(std::string_view service, std::string_view account) = 0;

 protected:
  // The stored bytes as they are.
  virtual std::optional<std::string> loadBytes(std::string_view service, std::string_view account) = 0;
};

// The user's default Secret Service collection on the session bus. Each keychain keeps a Secret
// Service proxy of its own (libsecret's shared one stays for the process on the service it first
// reached, so a keychain made later for a new service would never reach it). The proxy is opened
// at the first call, and again after its bus connection closed.
std::unique_ptr<Keychain> makeSecretServiceKeychain();

// Items in memory only, for tests.
class MemoryKeychain final : public Keychain {
 public:
  bool save(std::string_view service, std::string_view account, std::string_view value) override;
  void remove(std::string_view service, std::string_view account) override;
  std::size_t itemCount() const;
  // From now on every save answers false and keeps nothing, as a locked or absent store would.
  void refuseSaves(bool refuse);

 protected:
  std::optional<std::string> loadBytes(std::string_view service, std::string_view account) override;

 private:
  mutable Mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_ GUARDED_BY(mutex_);
  bool refusesSaves_ GUARDED_BY(mutex_) = false;
};

}  // namespace pindrel::platform
