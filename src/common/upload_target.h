#pragma once
// Where one recording uploads: the service's base address as the service or a site link gave it,
// the meeting's id there, and whether the meeting takes video. Stored as "target.json" so that an
// upload can resume after a restart.
//
// Value type; any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/pindrel_host.h"
#include "platform/net/url.h"

namespace pindrel::common {

struct UploadTarget {
  std::string server;     // not yet resolved
  std::string meetingId;  // from outside: always encoded as one path segment in an address
  bool video = true;

  friend bool operator==(const UploadTarget&, const UploadTarget&) = default;

  // The meeting's page: the resolved server + "/meetings/" + the id as one path segment; nothing
  // when that is not a valid address.
  std::optional<platform::Url> meetingURL(const PindrelHost& host) const;

  // Whether a server string from outside (a link, a stored setting) may receive a key: https on a
  // built-in host, or http or https on "localhost" or "127.0.0.1" with any port.
  static bool allowed(std::string_view server, const PindrelHost& host);

  // The JSON form: exactly "server", "meetingId" and "video". Reading needs all three with those
  // types and ignores other keys.
  nlohmann::json toJson() const;
  static std::optional<UploadTarget> fromJson(const nlohmann::json& object);

  // "target.json": written whole through a temporary file and a rename; false when it could not
  // be written. Reading gives nothing for a missing, unreadable or malformed file.
  bool writeFile(const std::filesystem::path& file) const;
  static std::optional<UploadTarget> readFile(const std::filesystem::path& file);
};

}  // namespace pindrel::common
