/*
 * Forwards each call to the platform keychain, where a secret is found by a service name and an
 * account together.
 */
#include "service/keychains.h"

namespace pindrel::service {

DeviceKeychain::DeviceKeychain(platform::Keychain& keychain, bool testMode)
    : keychain_(keychain), service_(std::string(kService) + (testMode ? ".test" : "")) {}

std::optional<std::string> DeviceKeychain::load() const { return keychain_.load(service_, kAccount); }

bool DeviceKeychain::save(std::string_view key) const { return keychain_.save(service_, kAccount, key); }

void DeviceKeychain::remove() const { keychain_.remove(service_, kAccount); }

std::optional<std::string> UploadKeychain::load(std::string_view meetingId) const {
  return keychain_.load(kService, meetingId);
}

// The key comes first here but last in the keychain's own call; both are string views, so swapped
// arguments would still compile.
bool UploadKeychain::save(std::string_view key, std::string_view meetingId) const {
  return keychain_.save(kService, meetingId, key);
}

void UploadKeychain::remove(std::string_view meetingId) const {
  keychain_.remove(kService, meetingId);
}

}  // namespace pindrel::service
