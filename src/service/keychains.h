#pragma once
// The two kinds of secret the service hands out, kept only in the keychain: the device key (one
// item, "device", under the device service name, which ends in ".test" in the account test mode)
// and one recording key per meeting (the meeting id as the account).
//
// Any thread; no copy of a key is kept here.

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/keychain.h"

namespace pindrel::service {

class DeviceKeychain {
 public:
  static constexpr const char* kService = "com.morvex.pindrel.recorder.device";
  static constexpr const char* kAccount = "device";

  DeviceKeychain(platform::Keychain& keychain, bool testMode);

  std::optional<std::string> load() const;
  // False when the keychain did not keep it.
  bool save(std::string_view key) const;
  void remove() const;
  const std::string& service() const { return service_; }

 private:
  platform::Keychain& keychain_;
  const std::string service_;
};

class UploadKeychain {
 public:
  static constexpr const char* kService = "com.morvex.pindrel.recorder.upload";

  explicit UploadKeychain(platform::Keychain& keychain) : keychain_(keychain) {}

  std::optional<std::string> load(std::string_view meetingId) const;
  // False when the keychain did not keep it.
  [[nodiscard]] bool save(std::string_view key, std::string_view meetingId) const;
  void remove(std::string_view meetingId) const;

 private:
  platform::Keychain& keychain_;
};

}  // namespace pindrel::service
