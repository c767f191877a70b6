#pragma once
// Doubles of the browser tab reader for tests: a reader that answers what the test set, and a
// writer of session files in the browser's own format.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/desktop/browser_tabs.h"

namespace pindrel::platform {

// Any thread. Answers the listing set for a key; a key without one keeps no readable list.
class SimulatedBrowserTabReader final : public BrowserTabReader {
 public:
  void set(std::string key, TabListing listing);
  TabListing tabLines(std::string_view browserKey, std::string_view browserName) override;
  int reads() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, TabListing, std::less<>> listings_;  // guarded by mutex_
  int reads_ = 0;                                            // guarded by mutex_
};

// Builds a session file command by command, with the browser's command ids and payload layouts.
class SessionFileWriter {
 public:
  // The header of the file version; 3 (the current one) needs markInitialState() to be usable.
  explicit SessionFileWriter(std::int32_t version = 3);

  void setWindowType(std::int32_t window, std::int32_t type = 0);
  void setTabWindow(std::int32_t window, std::int32_t tab);
  void setTabIndexInWindow(std::int32_t tab, std::int32_t index);
  void updateTabNavigation(std::int32_t tab, std::int32_t navigationIndex, std::string_view url,
                           std::u16string_view title);
  void setSelectedNavigationIndex(std::int32_t tab, std::int32_t navigationIndex);
  void tabClosed(std::int32_t tab);
  void windowClosed(std::int32_t window);
  void tabNavigationPathPruned(std::int32_t tab, std::int32_t index, std::int32_t count);
  void prunedFromBack(std::int32_t tab, std::int32_t index);
  // The end of the first full state.
  void markInitialState();
  // A command with its id and payload as they stand (other ids, wrong shapes).
  void raw(std::uint8_t id, std::string_view payload);

  // A window of `tabs` tabs, each at one address (for lists of many tabs).
  void openWindow(std::int32_t window, std::int32_t firstTab, int tabs, std::string_view urlPrefix);

  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace pindrel::platform
