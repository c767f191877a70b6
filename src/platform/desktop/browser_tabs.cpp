#include "platform/desktop/browser_tabs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <system_error>

#include "platform/runtime/localization.h"
#include "platform/runtime/paths.h"

namespace pindrel::platform {
namespace {

// The file's header: "SNSS" and a version. Versions 2 and 4 are encrypted; 3 ends its first full
// state with a marker command.
constexpr std::uint32_t kSignature = 0x53534E53;
constexpr std::int32_t kVersionPlain = 1;
constexpr std::int32_t kVersionEncrypted = 2;
constexpr std::int32_t kVersionWithMarker = 3;
constexpr std::int32_t kVersionEncryptedWithMarker = 4;
constexpr std::uint8_t kInitialStateMarker = 255;

// The commands the tab list depends on (the browser's own numbers).
enum Command : std::uint8_t {
  kSetTabWindow = 0,
  kSetTabIndexInWindow = 2,
  kPrunedFromBack = 5,
  kUpdateTabNavigation = 6,
  kSetSelectedNavigationIndex = 7,
  kSetWindowType = 9,
  kPrunedFromFront = 11,
  kTabClosed = 16,
  kWindowClosed = 17,
  kPruned = 24,
};

// Little-endian reads within a span of bytes; every read checks the bounds.
class ByteReader {
 public:
  explicit ByteReader(std::string_view bytes) : bytes_(bytes) {}
  std::size_t left() const { return bytes_.size() - pos_; }
  bool skip(std::size_t count) {
    if (count > left()) return false;
    pos_ += count;
    return true;
  }
  template <typename T>
  bool read(T& out) {
    if (sizeof(T) > left()) return false;
    std::make_unsigned_t<T> value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<std::make_unsigned_t<T>>(static_cast<unsigned char>(bytes_[pos_ + i]))
               << (8 * i);
    }
    pos_ += sizeof(T);
    out = static_cast<T>(value);
    return true;
  }
  bool bytes(std::size_t count, std::string_view& out) {
    if (count > left()) return false;
    out = bytes_.substr(pos_, count);
    pos_ += count;
    return true;
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

constexpr std::size_t alignedTo4(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

// The browser's serialized "pickle": a 32-bit payload size, then 4-byte aligned fields.
class PickleReader {
 public:
  static std::optional<PickleReader> open(std::string_view data) {
    ByteReader header(data);
    std::uint32_t payloadSize = 0;
    if (!header.read(payloadSize) || payloadSize > data.size() - 4) return std::nullopt;
    const std::size_t headerSize = data.size() - payloadSize;
    if (headerSize % 4 != 0) return std::nullopt;
    return PickleReader(data.substr(headerSize));
  }
  bool readInt(std::int32_t& out) { return reader_.read(out); }
  bool readString(std::string& out) {
    std::int32_t length = 0;
    std::string_view text;
    if (!reader_.read(length) || length < 0 || !reader_.bytes(std::size_t(length), text)) {
      return false;
    }
    out.assign(text);
    return reader_.skip(std::min(alignedTo4(text.size()) - text.size(), reader_.left()));
  }
  // UTF-16 code units, little-endian, written out as UTF-8 (a lone surrogate as U+FFFD).
  bool readString16(std::string& out) {
    std::int32_t units = 0;
    std::string_view raw;
    if (!reader_.read(units) || units < 0 || std::size_t(units) > reader_.left() / 2 ||
        !reader_.bytes(std::size_t(units) * 2, raw)) {
      return false;
    }
    out.clear();
    ByteReader chars(raw);
    std::uint16_t unit = 0;
    while (chars.read(unit)) {
      char32_t code = unit;
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        ByteReader peek = chars;
        std::uint16_t low = 0;
        if (peek.read(low) && low >= 0xDC00 && low <= 0xDFFF) {
          chars = peek;
          code = 0x10000 + ((char32_t(unit) - 0xD800) << 10) + (char32_t(low) - 0xDC00);
        } else {
          code = 0xFFFD;
        }
      } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
        code = 0xFFFD;
      }
      appendUtf8(out, code);
    }
    return reader_.skip(std::min(alignedTo4(raw.size()) - raw.size(), reader_.left()));
  }

 private:
  explicit PickleReader(std::string_view payload) : reader_(payload) {}
  static void appendUtf8(std::string& out, char32_t code) {
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  ByteReader reader_;
};

struct Navigation {
  std::int32_t index = 0;
  std::string url;
  std::string title;
};

struct ReplayTab {
  std::int32_t window = 0;
  std::int32_t visualIndex = 0;
  std::int32_t currentNavigation = 0;
  std::vector<Navigation> navigations;  // ascending by index
};

// The first navigation whose index is at least `index`.
std::vector<Navigation>::iterator closestNavigation(std::vector<Navigation>& navigations,
                                                   std::int32_t index) {
  return std::find_if(navigations.begin(), navigations.end(),
                      [index](const Navigation& n) { return n.index >= index; });
}

void prune(ReplayTab& tab, std::int32_t index, std::int32_t count) {
  const std::int64_t end = std::int64_t(index) + count;
  if (tab.currentNavigation >= index && tab.currentNavigation < end) {
    tab.currentNavigation = index - 1;
  } else if (tab.currentNavigation >= end) {
    tab.currentNavigation -= count;
  }
  auto from = closestNavigation(tab.navigations, index);
  auto to = std::find_if(tab.navigations.begin(), tab.navigations.end(),
                         [end](const Navigation& n) { return n.index >= end; });
  tab.navigations.erase(from, std::max(from, to));
  for (auto& entry : tab.navigations) {
    if (entry.index >= index) entry.index -= count;
  }
}

// Payloads of fixed size: integers in order, as the browser lays out its structs.
struct IdAndIndex {
  std::int32_t id = 0;
  std::int32_t index = 0;
};

bool idAndIndex(std::string_view payload, IdAndIndex& out) {
  ByteReader reader(payload);
  return payload.size() == 8 && reader.read(out.id) && reader.read(out.index);
}

class Replay {
 public:
  // False when the command does not have the shape its id asks for.
  bool apply(std::uint8_t id, std::string_view payload) {
    switch (id) {
      case kSetTabWindow: {
        IdAndIndex p;  // window id, tab id
        if (!idAndIndex(payload, p)) return false;
        tabs_[p.index].window = p.id;
        return true;
      }
      case kSetTabIndexInWindow: {
        IdAndIndex p;
        if (!idAndIndex(payload, p)) return false;
        tabs_[p.id].visualIndex = p.index;
        return true;
      }
      case kSetSelectedNavigationIndex: {
        IdAndIndex p;
        if (!idAndIndex(payload, p)) return false;
        tabs_[p.id].currentNavigation = p.index;
        return true;
      }
      case kSetWindowType: {
        IdAndIndex p;
        if (!idAndIndex(payload, p)) return false;
        windows_[p.id] = true;
        return true;
      }
      case kTabClosed:
      case kWindowClosed: {
        // A 32-bit id, padding, a 64-bit close time.
        ByteReader reader(payload);
        std::int32_t closed = 0;
        if (payload.size() != 16 || !reader.read(closed)) return false;
        if (id == kTabClosed) {
          tabs_.erase(closed);
        } else {
          windows_.erase(closed);
        }
        return true;
      }
      case kPrunedFromBack: {
        IdAndIndex p;
        if (!idAndIndex(payload, p)) return false;
        auto& tab = tabs_[p.id];
        tab.navigations.erase(closestNavigation(tab.navigations, p.index), tab.navigations.end());
        return true;
      }
      case kPrunedFromFront: {
        IdAndIndex p;
        if (!idAndIndex(payload, p) || p.index <= 0) return false;
        prune(tabs_[p.id], 0, p.index);
        return true;
      }
      case kPruned: {
        ByteReader reader(payload);
        std::int32_t tab = 0, index = 0, count = 0;
        if (payload.size() != 12 || !reader.read(tab) || !reader.read(index) ||
            !reader.read(count) || index < 0 || count <= 0) {
          return false;
        }
        prune(tabs_[tab], index, count);
        return true;
      }
      case kUpdateTabNavigation: return updateNavigation(payload);
      default: return true;  // not needed for the tab list
    }
  }

  std::vector<SessionTab> openTabs() {
    struct Placed {
      std::int32_t window;
      std::int32_t visualIndex;
      std::int32_t tabId;
      SessionTab tab;
    };
    std::vector<Placed> placed;
    for (auto& [tabId, tab] : tabs_) {
      if (tab.window == 0 || tab.navigations.empty() || !windows_.contains(tab.window)) continue;
      auto current = closestNavigation(tab.navigations, tab.currentNavigation);
      if (current == tab.navigations.end()) current = std::prev(tab.navigations.end());
      placed.push_back({tab.window, tab.visualIndex, tabId, {current->url, current->title}});
    }
    std::sort(placed.begin(), placed.end(), [](const Placed& a, const Placed& b) {
      return std::tie(a.window, a.visualIndex, a.tabId) < std::tie(b.window, b.visualIndex, b.tabId);
    });
    std::vector<SessionTab> out;
    out.reserve(placed.size());
    for (auto& p : placed) out.push_back(std::move(p.tab));
    return out;
  }

 private:
  bool updateNavigation(std::string_view payload) {
    auto pickle = PickleReader::open(payload);
    if (!pickle) return false;
    std::int32_t tabId = 0;
    Navigation navigation;
    if (!pickle->readInt(tabId) || !pickle->readInt(navigation.index) ||
        !pickle->readString(navigation.url) || !pickle->readString16(navigation.title)) {
      return false;
    }
    auto& navigations = tabs_[tabId].navigations;
    auto at = closestNavigation(navigations, navigation.index);
    if (at != navigations.end() && at->index == navigation.index) {
      *at = std::move(navigation);
    } else {
      navigations.insert(at, std::move(navigation));
    }
    return true;
  }

  std::map<std::int32_t, ReplayTab> tabs_;
  std::map<std::int32_t, bool> windows_;  // the windows a window-type command made real
};

SessionReplay refused(std::string reason) { return SessionReplay{{}, std::move(reason)}; }

// A control character would end the line or forge a field: it becomes a blank.
void appendField(std::string& out, std::string_view text) {
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    out.push_back(u < 0x20 || u == 0x7F ? ' ' : c);
  }
}

std::filesystem::path defaultConfigRoot() { return paths::configHome(); }

enum class FileRead { ok, absent, denied, tooLarge, failed };

// The whole file as it stands now, without a lock; no more than its size at the open, since the
// browser may be appending meanwhile.
FileRead readWhole(const std::filesystem::path& file, std::string& out) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return FileRead::absent;
    return errno == EACCES || errno == EPERM ? FileRead::denied : FileRead::failed;
  }
  struct stat info {};
  FileRead result = FileRead::ok;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    result = FileRead::failed;
  } else if (static_cast<std::uint64_t>(info.st_size) > kMaxSessionFileBytes) {
    result = FileRead::tooLarge;
  } else {
    out.assign(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t got = ::read(fd, out.data() + done, out.size() - done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) result = FileRead::failed;
      if (got <= 0) break;
      done += static_cast<std::size_t>(got);
    }
    out.resize(done);
  }
  ::close(fd);
  return result;
}

}  // namespace

SessionReplay replaySessionFile(std::string_view bytes) {
  ByteReader reader(bytes);
  std::uint32_t signature = 0;
  std::int32_t version = 0;
  if (!reader.read(signature) || !reader.read(version) || signature != kSignature) {
    return refused("not a session file");
  }
  if (version == kVersionEncrypted || version == kVersionEncryptedWithMarker) {
    return refused("the session file is encrypted");
  }
  if (version != kVersionPlain && version != kVersionWithMarker) {
    return refused("unknown session file version " + std::to_string(version));
  }
  Replay replay;
  bool marker = false;
  for (int number = 1;; ++number) {
    std::uint16_t size = 0;
    std::string_view command;
    // A command cut short is one still being written: what came before it stands.
    if (!reader.read(size) || !reader.bytes(size, command)) break;
    if (size == 0) return refused("command " + std::to_string(number) + " is empty");
    const auto id = static_cast<std::uint8_t>(command[0]);
    if (id == kInitialStateMarker) {
      marker = true;
      continue;
    }
    if (!replay.apply(id, command.substr(1))) {
      return refused("command " + std::to_string(number) + " (id " + std::to_string(id) +
                     ") does not have the expected form");
    }
  }
  if (version == kVersionWithMarker && !marker) {
    return refused("the browser has not finished writing the session file");
  }
  return SessionReplay{replay.openTabs(), std::nullopt};
}

std::string formatTabLines(const std::vector<SessionTab>& tabs) {
  std::string out;
  for (const auto& tab : tabs) {
    appendField(out, tab.url);
    out.push_back('\t');
    appendField(out, tab.title);
    out.push_back('\n');
  }
  return out;
}

SessionFileTabReader::SessionFileTabReader(std::optional<std::filesystem::path> configRoot)
    : configRoot_(std::move(configRoot)) {}

std::optional<std::filesystem::path> SessionFileTabReader::profileFolder(
    const std::filesystem::path& configRoot, std::string_view browserKey) {
  if (browserKey == "chrome") return configRoot / "google-chrome" / "Default";
  if (browserKey == "edge") return configRoot / "microsoft-edge" / "Default";
  if (browserKey == "brave") return configRoot / "BraveSoftware" / "Brave-Browser" / "Default";
  return std::nullopt;
}

std::vector<std::filesystem::path> SessionFileTabReader::sessionFiles(
    const std::filesystem::path& profile) {
  std::vector<std::pair<std::uint64_t, std::filesystem::path>> stamped;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(profile / "Sessions", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    constexpr std::string_view kPrefix = "Session_";
    if (!name.starts_with(kPrefix)) continue;
    std::uint64_t stamp = 0;
    const char* first = name.data() + kPrefix.size();
    const char* last = name.data() + name.size();
    const auto [stop, error] = std::from_chars(first, last, stamp);
    if (error != std::errc() || stop != last || first == last) continue;
    stamped.emplace_back(stamp, it->path());
  }
  std::sort(stamped.begin(), stamped.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::filesystem::path> files;
  for (auto& [stamp, file] : stamped) files.push_back(std::move(file));
  if (std::filesystem::exists(profile / "Current Session", ec)) {
    files.push_back(profile / "Current Session");
  }
  return files;
}

TabListing SessionFileTabReader::tabLines(std::string_view browserKey,
                                          std::string_view browserName) {
  const std::string name(browserName);
  const auto profile = profileFolder(configRoot_.value_or(defaultConfigRoot()), browserKey);
  if (!profile) {
    return TabsUnreadable{formatLocalized("%@ keeps no tab list that other apps can read", {name})};
  }
  const auto files = sessionFiles(*profile);
  if (files.empty()) {
    return TabsUnreadable{
        formatLocalized("%@ keeps no session file in %@", {name, profile->string()})};
  }
  // Only the newest file is the list of open tabs; an older one holds an earlier run's.
  std::string bytes;
  std::string refusal;
  switch (readWhole(files.front(), bytes)) {
    case FileRead::ok: {
      auto replay = replaySessionFile(bytes);
      if (!replay.refusal) return TabLines{formatTabLines(replay.tabs)};
      refusal = std::move(*replay.refusal);
      break;
    }
    case FileRead::denied:
      return TabsUnreadable{formatLocalized(
          "no permission to read %@ tabs (System Settings → Privacy & Security → Automation)",
          {name})};
    case FileRead::absent: refusal = "the session file went away while it was read"; break;
    case FileRead::tooLarge:
      refusal = "the session file is larger than " + std::to_string(kMaxSessionFileBytes >> 20) +
                " MB";
      break;
    case FileRead::failed: refusal = "the session file cannot be read"; break;
  }
  return TabsUnreadable{formatLocalized("cannot read the tabs of %@: %@", {name, refusal})};
}

}  // namespace pindrel::platform
