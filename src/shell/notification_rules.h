#pragma once
// What the application's notifications say and what the user's answers to them mean: pure
// functions, so that every row is tested without a notification server.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/net/url.h"

namespace pindrel::shell {

using UserInfo = std::map<std::string, std::string>;

struct NotificationContent {
  std::string identifier;  // "call-started", "saved", ...
  std::string title;
  std::string body;
  // Buttons as (key, label), in order; the plain click is the server's "default" action.
  std::vector<std::pair<std::string, std::string>> actions;
  UserInfo userInfo;
  bool operator==(const NotificationContent&) const = default;
};

inline constexpr const char* kDontRecordAction = "DONT_RECORD";
inline constexpr const char* kShowAction = "SHOW";
inline constexpr const char* kDefaultAction = "default";

NotificationContent callStartedContent(const std::string& sourceLabel);
NotificationContent savedContent(const std::string& title, const std::string& minutes,
                                 const std::filesystem::path& file);
NotificationContent savedToPindrelContent(const std::string& title,
                                          const std::optional<platform::Url>& meetingURL);
NotificationContent micSilentContent();

// What an answer asks for: first match wins.
struct ResponseRoute {
  enum class Kind { dontRecord, showRecording, openAddress, open, nothing };
  Kind kind = Kind::nothing;
  std::string value;  // the file's path, or the address
  bool operator==(const ResponseRoute&) const = default;
};

// An address is opened only when it is an absolute http or https address; anything else counts
// as no address, so a notification can never make the desktop open a file or run a handler.
ResponseRoute routeResponse(std::string_view action, const UserInfo& userInfo);

// Text for a server that reads the body as markup: "&", "<" and ">" as entities.
std::string escapeMarkup(std::string_view text);

}  // namespace pindrel::shell
