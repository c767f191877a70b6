#pragma once
// The open tabs of one browser, as "address TAB title" lines, or why they cannot be read.
//
// Linux browsers take no scripts from other programs, but the Chromium family keeps the tabs of
// each profile in its session file, which the browser rewrites within seconds of a change: in
// the profile folder, "Sessions/Session_*" of current versions, else "Current Session" of older
// ones. The reader takes the newest of those files of the browser's default profile
// ($XDG_CONFIG_HOME/google-chrome, microsoft-edge, BraveSoftware/Brave-Browser), replays its
// commands to find the tabs still open, and writes each as its current address, a tab character,
// its title and a line feed, windows and tabs in the browser's order. The file is read without a
// lock and nothing is written. A file that is cut short, malformed or too large is refused with a
// reason; the reader never reads past what the file holds.
//
// Addresses and titles are outside text: a control character in either (which would break the
// line format or forge a tab) becomes a blank.
//
// Any thread; every call reads the file afresh.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pindrel::platform {

struct TabLines {
  std::string text;  // one "address\ttitle\n" line per open tab
  friend bool operator==(const TabLines&, const TabLines&) = default;
};

struct TabsUnreadable {
  std::string reason;  // one line
  friend bool operator==(const TabsUnreadable&, const TabsUnreadable&) = default;
};

using TabListing = std::variant<TabLines, TabsUnreadable>;

class BrowserTabReader {
 public:
  virtual ~BrowserTabReader() = default;
  // `browserKey` is a key of the known applications ("chrome", "edge", "brave"); `browserName` its
  // display name, for the reasons. Any other key answers that the browser keeps no readable list.
  virtual TabListing tabLines(std::string_view browserKey, std::string_view browserName) = 0;
};

// The session files under the configuration folder, $XDG_CONFIG_HOME (else ~/.config) unless
// `configRoot` is given.
class SessionFileTabReader final : public BrowserTabReader {
 public:
  explicit SessionFileTabReader(std::optional<std::filesystem::path> configRoot = std::nullopt);
  TabListing tabLines(std::string_view browserKey, std::string_view browserName) override;

  // The default profile folder of a browser key below `configRoot`; absent for other keys.
  static std::optional<std::filesystem::path> profileFolder(const std::filesystem::path& configRoot,
                                                            std::string_view browserKey);
  // The session files of `profile`, the one the browser is using now first: "Sessions/Session_*"
  // newest first (by the time in the name), then "Current Session"; empty when there is none.
  static std::vector<std::filesystem::path> sessionFiles(const std::filesystem::path& profile);

 private:
  std::optional<std::filesystem::path> configRoot_;
};

// One open tab as the session file leaves it.
struct SessionTab {
  std::string url;
  std::string title;
  friend bool operator==(const SessionTab&, const SessionTab&) = default;
};

// The replay of a session file's bytes, as the browser restores it: the open tabs of its windows,
// windows by id (the order they were opened), each window's tabs by their place in the tab strip,
// each tab at its selected navigation. Commands the tab list does not depend on are skipped,
// whatever their id. A last command that is cut short is one the browser is still writing (it
// writes a command in several steps): the commands before it count. Refused, with a reason:
// bytes that are not a session file, an encrypted one, one whose first full state was never
// finished, and a command the list depends on that does not have the browser's shape.
struct SessionReplay {
  std::vector<SessionTab> tabs;
  std::optional<std::string> refusal;  // why the bytes cannot be used; then `tabs` is empty
};
SessionReplay replaySessionFile(std::string_view bytes);

// The tabs as "address TAB title" lines, control characters made blanks.
std::string formatTabLines(const std::vector<SessionTab>& tabs);

// The largest session file the reader takes.
inline constexpr std::size_t kMaxSessionFileBytes = 64u << 20;

}  // namespace pindrel::platform
