#include "model/browser_tabs.h"

#include <array>
// GCC 12 reports a false "may be used uninitialized" inside <regex> under the sanitizers (Clang
// has no such warning, and refuses to be told to ignore it).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <utility>
#include <vector>

namespace pindrel::model {
namespace {

constexpr std::array kPatterns = {
    BrowserTabs::Pattern{"Google Meet",
                         R"(^https://meet\.google\.com/[a-z]{3,4}-[a-z]{4}-[a-z]{3,4})",
                         "meet.google.com/"},
    BrowserTabs::Pattern{"Zoom", R"(^https://([a-z0-9-]+\.)?zoom\.us/(wc|j)/)", "zoom.us/"},
    BrowserTabs::Pattern{"Microsoft Teams", R"(^https://teams\.(microsoft|live)\.com/)", "teams."},
    BrowserTabs::Pattern{"Microsoft Teams", R"(^https://teams\.cloud\.microsoft/)",
                         "teams.cloud.microsoft/"},
    BrowserTabs::Pattern{"Slack huddle", R"(^https://app\.slack\.com/huddle/)",
                         "app.slack.com/huddle/"},
    BrowserTabs::Pattern{"Whereby", R"(^https://([a-z0-9-]+\.)?whereby\.com/[^/]+)", "whereby.com/"},
    BrowserTabs::Pattern{"Jitsi", R"(^https://meet\.jit\.si/[^/]+)", "meet.jit.si/"},
    BrowserTabs::Pattern{"Yandex Telemost", R"(^https://telemost\.yandex\.(ru|com)/j/)",
                         "telemost.yandex."},
    BrowserTabs::Pattern{"Discord", R"(^https://((ptb|canary)\.)?discord\.com/channels/)",
                         "discord.com/channels/"},
};

// Every expression starts with this.
constexpr std::string_view kScheme = "https://";

const std::vector<std::regex>& compiledPatterns() {
  static const std::vector<std::regex> compiled = [] {
    std::vector<std::regex> out;
    for (const auto& pattern : kPatterns) {
      out.emplace_back(std::string(pattern.expression), std::regex::ECMAScript);
    }
    return out;
  }();
  return compiled;
}

// The browsers whose tabs the platform's reader may list; the others keep theirs to themselves.
bool hasReadableTabs(std::string_view key) {
  return key == "safari" || key == "chrome" || key == "arc" || key == "edge" || key == "brave";
}

}  // namespace

BrowserTabs::BrowserTabs(platform::Runtime& runtime, platform::BrowserTabReader& reader,
                         const platform::ProcessIdentity& identity)
    : runtime_(runtime),
      reader_(reader),
      identity_(identity),
      queue_(runtime.makeQueue("pindrel.browser-tabs")) {}

BrowserTabs::~BrowserTabs() {
  *alive_ = false;
  // Reads still queued finish here, while the reader they use still exists; their completions
  // find this object gone and are dropped.
  queue_.reset();
}

std::span<const BrowserTabs::Pattern> BrowserTabs::patterns() { return kPatterns; }

std::optional<std::string> BrowserTabs::service(std::string_view address) {
  // Most tabs are no meeting: a text every match holds rules a pattern out before its expression
  // runs, which is what a tab list of hundreds of tabs costs.
  if (!address.starts_with(kScheme)) return std::nullopt;
  const auto& compiled = compiledPatterns();
  for (std::size_t i = 0; i < compiled.size(); ++i) {
    if (address.find(kPatterns[i].mustContain) == std::string_view::npos) continue;
    if (std::regex_search(address.begin(), address.end(), compiled[i])) {
      return std::string(kPatterns[i].service);
    }
  }
  return std::nullopt;
}

BrowserTabs::Result BrowserTabs::resultFromLines(std::string_view lines) {
  int count = 0;
  std::size_t start = 0;
  while (start < lines.size()) {
    std::size_t end = lines.find('\n', start);
    if (end == std::string_view::npos) end = lines.size();
    const std::string_view line = lines.substr(start, end - start);
    start = end + 1;
    if (line.empty()) continue;
    ++count;
    // At the first tab, at most two parts, an empty one dropped: a line that begins with a tab
    // has its title tested as the address.
    std::vector<std::string_view> parts;
    const auto tab = line.find('\t');
    const std::string_view first = line.substr(0, tab);
    if (!first.empty()) parts.push_back(first);
    if (tab != std::string_view::npos && tab + 1 < line.size()) parts.push_back(line.substr(tab + 1));
    if (parts.empty()) continue;
    if (auto name = service(parts[0])) {
      std::string title = parts.size() > 1 ? std::string(parts[1]) : *name;
      return Meeting{std::move(*name), std::string(parts[0]), std::move(title)};
    }
  }
  return NoMeeting{count};
}

BrowserTabs::Result BrowserTabs::query(const common::CallApp& app) const {
  if (!hasReadableTabs(app.key)) {
    return Unavailable{app.name + " does not let other apps read its tabs"};
  }
  // Never read a browser that is not running: its file would be last session's tabs.
  if (!identity_.isRunning(app.bundleIDs.front())) {
    return Unavailable{app.name + " is not running"};
  }
  auto listing = reader_.tabLines(app.key, app.name);
  if (auto* unreadable = std::get_if<platform::TabsUnreadable>(&listing)) {
    return Unavailable{std::move(unreadable->reason)};
  }
  return resultFromLines(std::get<platform::TabLines>(listing).text);
}

std::function<void(const common::CallApp&, BrowserTabs::Completion)> BrowserTabs::source() {
  return [this](const common::CallApp& app, Completion completion) {
    check(app, std::move(completion));
  };
}

void BrowserTabs::check(const common::CallApp& app, Completion completion) {
  std::weak_ptr<bool> alive = alive_;
  queue_->async([this, alive, app, completion = std::move(completion)]() mutable {
    Result result = query(app);
    runtime_.mainLoop().post(
        [alive, result = std::move(result), completion = std::move(completion)]() mutable {
          if (auto live = alive.lock(); live && *live) completion(std::move(result));
        });
  });
}

}  // namespace pindrel::model
