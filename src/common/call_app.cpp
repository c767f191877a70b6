/*
 * Keeps one constant table of call applications and answers lookups by scanning it from the top,
 * either by bundle identifier or by key. A sound source takes its label from the row it carries,
 * with a few names shortened. The hash at the end covers the same fields as the defaulted
 * equality, so equal rows hash alike.
 */
#include "common/call_app.h"

#include <functional>

#include "platform/runtime/localization.h"

namespace pindrel::common {

std::span<const CallApp> CallApp::all() {
  using enum Kind;
  // Static, so the returned span stays valid after the call.
  static const std::vector<CallApp> table = {
      {"zoom", "Zoom", {"us.zoom.xos"}, callApp},
      {"teams", "Microsoft Teams", {"com.microsoft.teams2", "com.microsoft.teams"}, callApp},
      {"webex", "Webex", {"com.cisco.webexmeetingsapp", "Cisco-Systems.Spark"}, callApp},
      {"facetime", "FaceTime", {"com.apple.FaceTime"}, callApp},
      {"slack", "Slack", {"com.tinyspeck.slackmacgap"}, chat},
      {"discord", "Discord", {"com.hnc.Discord"}, chat},
      {"telegram", "Telegram", {"ru.keepcoder.Telegram", "org.telegram.desktop"}, chat},
      {"whatsapp", "WhatsApp", {"net.whatsapp.WhatsApp", "desktop.WhatsApp"}, chat},
      {"chrome", "Google Chrome", {"com.google.Chrome"}, browser},
      {"safari", "Safari", {"com.apple.Safari", "com.apple.WebKit"}, browser},
      {"arc", "Arc", {"company.thebrowser.Browser"}, browser},
      {"edge", "Microsoft Edge", {"com.microsoft.edgemac"}, browser},
      {"brave", "Brave", {"com.brave.Browser"}, browser},
      {"firefox", "Firefox", {"org.mozilla.firefox"}, browser},
  };
  return table;
}

bool CallApp::owns(std::string_view bundleID) const {
  for (const auto& id : bundleIDs) {
    if (bundleID == id) return true;
    // The dot keeps a bare prefix from matching: "com.apple.Safari.Helper" belongs to Safari,
    // "com.apple.SafariX" does not. The size test comes first so that the index stays in range.
    if (bundleID.size() > id.size() && bundleID.starts_with(id) && bundleID[id.size()] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<CallApp> CallApp::owner(std::string_view bundleID) {
  for (const auto& app : all()) {
    if (app.owns(bundleID)) return app;
  }
  return std::nullopt;
}

std::optional<CallApp> CallApp::byKey(std::string_view key) {
  for (const auto& app : all()) {
    if (app.key == key) return app;
  }
  return std::nullopt;
}

std::string AudioSource::shortName() const {
  // A service that is present wins even over an application.
  if (service) return *service;
  if (app) {
    // These keys must match the table's; after a rename there, the full name would be returned.
    if (app->key == "teams") return "Teams";
    if (app->key == "chrome") return "Chrome";
    if (app->key == "edge") return "Edge";
    return app->name;
  }
  return platform::localized("All sounds");
}

}  // namespace pindrel::common

std::size_t std::hash<pindrel::common::CallApp>::operator()(
    const pindrel::common::CallApp& app) const noexcept {
  std::size_t seed = 0;
  // The shifts of the running seed make the result depend on the order of the fields.
  auto combine = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
  combine(std::hash<std::string>{}(app.key));
  combine(std::hash<std::string>{}(app.name));
  combine(app.bundleIDs.size());
  for (const auto& id : app.bundleIDs) combine(std::hash<std::string>{}(id));
  combine(static_cast<std::size_t>(app.kind));
  return seed;
}
