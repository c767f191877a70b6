/*
 * Works out which application a process belongs to from its entries below procRoot_, and gives it
 * the identifier that the alias table uses for known call applications. bundleID asks
 * applicationID first, which tries the Flatpak id and then the launching desktop file, and falls
 * back to the name of the executable and at last to the process number. isRunning lists the
 * numeric folders and compares each process's bundleID with the one wanted. Nothing is cached, so
 * every answer reflects the files at the time of the call.
 */
#include "platform/desktop/process_identity.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <system_error>
#include <vector>

namespace pindrel::platform {
namespace {

// Environment blocks and info files are small; a larger one is not what we look for.
constexpr std::size_t kMaxFileBytes = 1 << 20;

// An empty file gives an empty string, while one that cannot be opened gives nothing. Text beyond
// kMaxFileBytes is cut off.
std::optional<std::string> readSmallFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // In steps, so that a scan of every process does not clear a megabyte for each small file.
  std::string text;
  char chunk[4096];
  // The last, short read marks the stream as failed but still delivers bytes, so gcount decides
  // and not the stream's state. A file of 5000 bytes arrives as 4096, then 904, then 0, which ends
  // the loop.
  while (text.size() < kMaxFileBytes && in.read(chunk, sizeof chunk).gcount() > 0) {
    text.append(chunk, std::min(static_cast<std::size_t>(in.gcount()), kMaxFileBytes - text.size()));
  }
  return text;
}

// The result is a view into the caller's text and is valid only as long as that text. Dropping
// '\r' lets files with CRLF line ends match.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `key` in `[section]` of a key file.
std::optional<std::string> keyFileValue(std::string_view text, std::string_view section,
                                        std::string_view key) {
  bool inSection = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    // Advanced before the tests below, since several of them continue the loop.
    start = end + 1;
    if (line.starts_with('[')) {
      // The length is compared first, so the whole name must match: "[Application]" has 13
      // characters, the 11 of the name plus two brackets.
      inSection = line.size() == section.size() + 2 && line.substr(1, section.size()) == section &&
                  line.back() == ']';
      continue;
    }
    if (!inSection) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || trim(line.substr(0, eq)) != key) continue;
    const std::string_view value = trim(line.substr(eq + 1));
    // An empty value does not end the search; a later line with the same key may still supply one.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

// Entries are separated by null bytes, and the first match wins. An entry such as "NAME=" gives an
// empty string, not nothing.
std::optional<std::string> environValue(std::string_view environ, std::string_view name) {
  std::size_t start = 0;
  while (start < environ.size()) {
    std::size_t end = environ.find('\0', start);
    if (end == std::string_view::npos) end = environ.size();
    const std::string_view entry = environ.substr(start, end - start);
    start = end + 1;
    // The '=' must follow the name directly. Otherwise GIO_LAUNCHED_DESKTOP_FILE would also match
    // the entry GIO_LAUNCHED_DESKTOP_FILE_PID, which has '_' at that position.
    if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') {
      return std::string(entry.substr(name.size() + 1));
    }
  }
  return std::nullopt;
}

// Matches the engine's own id and ids below it, such as "com.apple.WebKit.GPU", but not
// "com.apple.WebKitten", where no dot follows. Callers pass over an id that matches.
bool claimsAppleWebEngine(std::string_view id) {
  constexpr std::string_view kEngine = "com.apple.WebKit";
  return id == kEngine || (id.starts_with(kEngine) && id.size() > kEngine.size() &&
                           id[kEngine.size()] == '.');
}

// Linux names of the known call applications: executables, Flatpak ids and .desktop ids.
constexpr std::array kAliases = {
    // Zoom
    ProcessIdentity::Alias{"zoom", "us.zoom.xos"},
    ProcessIdentity::Alias{"zoom.real", "us.zoom.xos"},
    ProcessIdentity::Alias{"ZoomLauncher", "us.zoom.xos"},
    ProcessIdentity::Alias{"ZoomWebviewHost", "us.zoom.xos"},
    ProcessIdentity::Alias{"Zoom", "us.zoom.xos"},
    ProcessIdentity::Alias{"us.zoom.Zoom", "us.zoom.xos"},
    // Microsoft Teams (the former Linux client and the Teams web wrapper)
    ProcessIdentity::Alias{"teams", "com.microsoft.teams"},
    ProcessIdentity::Alias{"teams-for-linux", "com.microsoft.teams"},
    ProcessIdentity::Alias{"com.github.IsmaelMartinez.teams_for_linux", "com.microsoft.teams"},
    // Webex
    ProcessIdentity::Alias{"CiscoCollabHost", "com.cisco.webexmeetingsapp"},
    ProcessIdentity::Alias{"webex", "com.cisco.webexmeetingsapp"},
    // Slack
    ProcessIdentity::Alias{"slack", "com.tinyspeck.slackmacgap"},
    ProcessIdentity::Alias{"com.slack.Slack", "com.tinyspeck.slackmacgap"},
    // Discord
    ProcessIdentity::Alias{"Discord", "com.hnc.Discord"},
    ProcessIdentity::Alias{"discord", "com.hnc.Discord"},
    ProcessIdentity::Alias{"com.discordapp.Discord", "com.hnc.Discord"},
    // Telegram (its Flatpak id is already the table's)
    ProcessIdentity::Alias{"Telegram", "org.telegram.desktop"},
    ProcessIdentity::Alias{"telegram-desktop", "org.telegram.desktop"},
    // WhatsApp (desktop wrappers)
    ProcessIdentity::Alias{"whatsapp-for-linux", "desktop.WhatsApp"},
    ProcessIdentity::Alias{"com.github.eneshecan.WhatsAppForLinux", "desktop.WhatsApp"},
    // Google Chrome (its Flatpak id is already the table's)
    ProcessIdentity::Alias{"chrome", "com.google.Chrome"},
    ProcessIdentity::Alias{"google-chrome", "com.google.Chrome"},
    ProcessIdentity::Alias{"google-chrome-stable", "com.google.Chrome"},
    // Microsoft Edge
    ProcessIdentity::Alias{"msedge", "com.microsoft.edgemac"},
    ProcessIdentity::Alias{"microsoft-edge", "com.microsoft.edgemac"},
    ProcessIdentity::Alias{"microsoft-edge-stable", "com.microsoft.edgemac"},
    ProcessIdentity::Alias{"com.microsoft.Edge", "com.microsoft.edgemac"},
    // Brave (its Flatpak id is already the table's)
    ProcessIdentity::Alias{"brave", "com.brave.Browser"},
    ProcessIdentity::Alias{"brave-browser", "com.brave.Browser"},
    // Firefox (its Flatpak id is already the table's)
    ProcessIdentity::Alias{"firefox", "org.mozilla.firefox"},
    ProcessIdentity::Alias{"firefox-esr", "org.mozilla.firefox"},
    ProcessIdentity::Alias{"firefox-bin", "org.mozilla.firefox"},
};

}  // namespace

ProcessIdentity::ProcessIdentity(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}

std::span<const ProcessIdentity::Alias> ProcessIdentity::aliases() { return kAliases; }

// The comparison is exact and case-sensitive, and the result is not looked up again. A name
// without an entry comes back unchanged, so callers need not tell known from unknown.
std::string ProcessIdentity::alias(std::string_view identity) {
  for (const auto& a : kAliases) {
    if (a.from == identity) return std::string(a.to);
  }
  return std::string(identity);
}

std::optional<std::string> ProcessIdentity::flatpakID(int pid) const {
  // The path goes through the process's own root folder, so the file is the one seen inside its
  // sandbox.
  const auto text = readSmallFile(procRoot_ / std::to_string(pid) / "root" / ".flatpak-info");
  if (!text) return std::nullopt;
  return keyFileValue(*text, "Application", "name");
}

std::optional<std::string> ProcessIdentity::desktopFileID(int pid) const {
  const auto environ = readSmallFile(procRoot_ / std::to_string(pid) / "environ");
  if (!environ) return std::nullopt;
  const auto file = environValue(*environ, "GIO_LAUNCHED_DESKTOP_FILE");
  const auto launchedPid = environValue(*environ, "GIO_LAUNCHED_DESKTOP_FILE_PID");
  // Child processes inherit these variables, so the recorded number must be this process's own. If
  // a terminal launched as 100 starts process 250, the child's environment still says 100 and the
  // terminal's desktop file is not taken for the child.
  if (!file || !launchedPid || *launchedPid != std::to_string(pid)) return std::nullopt;
  const std::filesystem::path path(*file);
  if (path.extension() != ".desktop" || path.stem().empty()) return std::nullopt;
  // Only the last extension is dropped: "/usr/share/applications/org.example.App.desktop" gives
  // "org.example.App".
  return path.stem().string();
}

std::optional<std::string> ProcessIdentity::applicationID(int pid) const {
  if (pid < 1) return std::nullopt;
  // The order sets the precedence, Flatpak id before desktop file. Both are read before the loop
  // begins, and an id refused below lets the next one be tried.
  for (const auto& id : {flatpakID(pid), desktopFileID(pid)}) {
    if (!id) continue;
    std::string aliased = alias(*id);
    if (!claimsAppleWebEngine(aliased)) return aliased;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> ProcessIdentity::executablePath(int pid) const {
  if (pid < 1) return std::nullopt;
  std::error_code ec;
  auto target = std::filesystem::read_symlink(procRoot_ / std::to_string(pid) / "exe", ec);
  // The link cannot be read for kernel threads, for processes that have ended or where access is
  // refused; each gives nothing.
  if (ec || target.empty()) return std::nullopt;
  std::string text = target.string();
  constexpr std::string_view kDeleted = " (deleted)";
  // Linux adds this suffix to the link once the file has been removed or replaced, as an update
  // does to a running program. Without the cut, "player (deleted)" would miss its alias.
  if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
  return std::filesystem::path(text);
}

bool ProcessIdentity::isRunning(std::string_view bundleID) const {
  std::vector<int> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procRoot_, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    int pid = 0;
    const auto [end_, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
    // The whole name must be a number, so "1234" is kept and "self" or "12a" is not.
    if (error == std::errc() && end_ == name.data() + name.size()) pids.push_back(pid);
  }
  // An application's processes are mostly known by their executable: those are asked first, so
  // that a running one is found after one link read per process instead of every file of each.
  std::stable_partition(pids.begin(), pids.end(), [&](int pid) {
    // This only decides the order. A match by executable is not yet an answer, because bundleID
    // prefers an application id, which may differ.
    const auto exe = executablePath(pid);
    return exe && alias(exe->filename().string()) == bundleID;
  });
  return std::any_of(pids.begin(), pids.end(),
                     [&](int pid) { return this->bundleID(pid) == bundleID; });
}

std::string ProcessIdentity::bundleID(int pid) const {
  if (pid < 1) return "";
  if (auto id = applicationID(pid)) return *id;
  const auto exe = executablePath(pid);
  if (!exe || exe->filename().empty()) return "pid:" + std::to_string(pid);
  std::string aliased = alias(exe->filename().string());
  // An executable name that claims the web engine's id is replaced by the process number, so
  // "pid:42" is returned for process 42.
  if (claimsAppleWebEngine(aliased)) return "pid:" + std::to_string(pid);
  return aliased;
}

}  // namespace pindrel::platform
