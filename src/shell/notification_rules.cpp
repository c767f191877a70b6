/*
 * Composes the texts and buttons of the notifications and decides what a response to one leads to.
 * The two halves meet in userInfo: a content function stores a value under "url" or "folder", and
 * routeResponse later reads the same keys. Nothing is shown or opened here; callers get plain
 * values to act on.
 */
#include "shell/notification_rules.h"

#include "platform/runtime/localization.h"

namespace pindrel::shell {

using platform::formatLocalized;
using platform::localized;

NotificationContent callStartedContent(const std::string& sourceLabel) {
  return {"call-started",
          localized("Meeting started — recording"),
          formatLocalized("Recording %@. Not needed? Press Don't record.", {sourceLabel}),
          {{kDontRecordAction, localized("Don't record")}},
          {}};
}

NotificationContent savedContent(const std::string& title, const std::string& minutes,
                                 const std::filesystem::path& file) {
  // The path of the file itself goes under the "folder" key, where routeResponse finds it both for
  // the button and for a response without one.
  return {"saved",
          localized("Saved on this Mac"),
          "\u201C" + title + "\u201D \u00B7 " + minutes,
          {{kShowAction, localized("Show in Finder")}},
          {{"folder", file.string()}}};
}

NotificationContent savedToPindrelContent(const std::string& title,
                                          const std::optional<platform::Url>& meetingURL) {
  NotificationContent content{
      "saved-pindrel",
      localized("Saved to Pindrel"),
      formatLocalized("\u201C%@\u201D. Transcript and summary in a few minutes.", {title}),
      {},
      {}};
  // Without an address the key stays absent, and a response falls through to Kind::open.
  if (meetingURL) content.userInfo["url"] = meetingURL->text();
  return content;
}

NotificationContent micSilentContent() {
  return {"mic-silent",
          localized("Your voice isn't being recorded"),
          localized("macOS gives Pindrel a silent microphone. Check System Settings → Privacy & "
                    "Security → Microphone."),
          {},
          {}};
}

namespace {

std::optional<std::string> webAddress(const UserInfo& userInfo) {
  const auto it = userInfo.find("url");
  if (it == userInfo.end()) return std::nullopt;
  const auto url = platform::Url::parse(it->second);
  // Only http and https pass; an address with another scheme is treated as if there were none.
  if (!url || (url->scheme() != "http" && url->scheme() != "https")) return std::nullopt;
  return url->text();
}

std::optional<std::string> folder(const UserInfo& userInfo) {
  const auto it = userInfo.find("folder");
  if (it == userInfo.end()) return std::nullopt;
  return it->second;
}

}  // namespace

ResponseRoute routeResponse(std::string_view action, const UserInfo& userInfo) {
  using Kind = ResponseRoute::Kind;
  if (action == kDontRecordAction) return {Kind::dontRecord, {}};
  if (action == kShowAction) {
    if (auto file = folder(userInfo)) return {Kind::showRecording, *file};
    return {Kind::nothing, {}};
  }
  // Any action other than the two buttons arrives here. A web address wins over a file when both
  // are present.
  if (auto address = webAddress(userInfo)) return {Kind::openAddress, *address};
  if (auto file = folder(userInfo)) return {Kind::showRecording, *file};
  return {Kind::open, {}};
}

std::string escapeMarkup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      // Each input character is looked at once, so the ampersands added here are not escaped
      // again: "a<b" becomes "a&lt;b", not "a&amp;lt;b".
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace pindrel::shell
