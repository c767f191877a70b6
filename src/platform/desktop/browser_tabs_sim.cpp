/*
 * Backs two doubles: a reader that answers preset listings from a map under a lock, and a writer
 * that appends session commands to one byte string. After the constructor has put down the header,
 * every command goes through raw(), which frames a payload with its length and id; ints(), put()
 * and pad4() lay the payload out beforehand. The writer keeps no record of windows or tabs and
 * checks nothing, so commands land in the order of the calls, consistent or not.
 */
#include "platform/desktop/browser_tabs_sim.h"

namespace pindrel::platform {
namespace {

template <typename T>
void put(std::string& out, T value) {
  // Shifting the unsigned value gives the low byte first on any host: 0x0102 as 16 bits becomes 02
  // 01, and -1 as 32 bits becomes four FF bytes.
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
}

// Alignment counts from the start of `out`, so a payload is padded in its own string, before raw()
// puts three bytes in front of it. A length of 5 gains three zeros, a length of 8 none.
void pad4(std::string& out) {
  while (out.size() % 4 != 0) out.push_back('\0');
}

}  // namespace

void SimulatedBrowserTabReader::set(std::string key, TabListing listing) {
  std::lock_guard lock(mutex_);
  listings_.insert_or_assign(std::move(key), std::move(listing));
}

TabListing SimulatedBrowserTabReader::tabLines(std::string_view browserKey,
                                               std::string_view browserName) {
  std::lock_guard lock(mutex_);
  // Counts every question, also one for a key that has no listing.
  ++reads_;
  if (auto it = listings_.find(browserKey); it != listings_.end()) return it->second;
  return TabsUnreadable{std::string(browserName) + " keeps no tab list that other apps can read"};
}

int SimulatedBrowserTabReader::reads() const {
  std::lock_guard lock(mutex_);
  return reads_;
}

SessionFileWriter::SessionFileWriter(std::int32_t version) {
  put<std::uint32_t>(bytes_, 0x53534E53);
  put<std::int32_t>(bytes_, version);
}

void SessionFileWriter::raw(std::uint8_t id, std::string_view payload) {
  // The length counts the id byte but not itself: two ints are 8 payload bytes and give 9. Being
  // 16 bits wide, it holds for payloads of up to 65534 bytes.
  put<std::uint16_t>(bytes_, static_cast<std::uint16_t>(payload.size() + 1));
  bytes_.push_back(static_cast<char>(id));
  bytes_.append(payload);
}

namespace {
std::string ints(std::initializer_list<std::int32_t> values) {
  std::string out;
  for (auto v : values) put(out, v);
  return out;
}
}  // namespace

void SessionFileWriter::setWindowType(std::int32_t window, std::int32_t type) { raw(9, ints({window, type})); }
void SessionFileWriter::setTabWindow(std::int32_t window, std::int32_t tab) { raw(0, ints({window, tab})); }
void SessionFileWriter::setTabIndexInWindow(std::int32_t tab, std::int32_t index) {
  raw(2, ints({tab, index}));
}
void SessionFileWriter::setSelectedNavigationIndex(std::int32_t tab, std::int32_t index) {
  raw(7, ints({tab, index}));
}
void SessionFileWriter::tabNavigationPathPruned(std::int32_t tab, std::int32_t index,
                                                std::int32_t count) {
  raw(24, ints({tab, index, count}));
}
void SessionFileWriter::prunedFromBack(std::int32_t tab, std::int32_t index) {
  raw(5, ints({tab, index}));
}

void SessionFileWriter::tabClosed(std::int32_t tab) {
  std::string payload = ints({tab, 0});  // the id, the struct's padding
  // The padding puts this 64-bit value at offset 8, for a payload of 16 bytes.
  put<std::int64_t>(payload, 13300000000000000);
  raw(16, payload);
}

void SessionFileWriter::windowClosed(std::int32_t window) {
  std::string payload = ints({window, 0});
  put<std::int64_t>(payload, 13300000000000000);
  raw(17, payload);
}

void SessionFileWriter::updateTabNavigation(std::int32_t tab, std::int32_t navigationIndex,
                                            std::string_view url, std::u16string_view title) {
  // A pickle: its payload size, then the tab id and the navigation's leading fields, each
  // 4-byte aligned, then the fields the reader skips (page state, transition).
  std::string fields = ints({tab, navigationIndex});
  put<std::int32_t>(fields, static_cast<std::int32_t>(url.size()));
  fields.append(url);
  pad4(fields);
  // Counted in UTF-16 units, not bytes: "Tab 0" is written as 5, followed by 10 bytes and 2 of
  // padding.
  put<std::int32_t>(fields, static_cast<std::int32_t>(title.size()));
  for (char16_t unit : title) put<std::uint16_t>(fields, unit);
  pad4(fields);
  put<std::int32_t>(fields, 0);  // encoded page state: empty
  put<std::int32_t>(fields, 1);  // transition type
  std::string pickle;
  // The size covers the fields with their padding, but not these four bytes.
  put<std::uint32_t>(pickle, static_cast<std::uint32_t>(fields.size()));
  pickle += fields;
  raw(6, pickle);
}

void SessionFileWriter::markInitialState() { raw(255, ""); }

// Ids run on from `firstTab`, while strip positions and address endings start at 0: `firstTab` 10
// with two tabs gives tabs 10 and 11 at positions 0 and 1. The caller keeps the ids of several
// windows apart and calls markInitialState() itself.
void SessionFileWriter::openWindow(std::int32_t window, std::int32_t firstTab, int tabs,
                                   std::string_view urlPrefix) {
  setWindowType(window);
  for (int i = 0; i < tabs; ++i) {
    const std::int32_t tab = firstTab + i;
    setTabWindow(window, tab);
    setTabIndexInWindow(tab, i);
    const std::string url = std::string(urlPrefix) + std::to_string(i);
    std::u16string title = u"Tab ";
    for (char c : std::to_string(i)) title.push_back(static_cast<char16_t>(c));
    updateTabNavigation(tab, 0, url, title);
    setSelectedNavigationIndex(tab, 0);
  }
}

}  // namespace pindrel::platform
