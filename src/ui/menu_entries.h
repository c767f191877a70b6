#pragma once
// Menus as plain lists of entries, built anew from the state of the moment each time a menu
// opens. The same list becomes a QMenu (the panel's buttons) or the tray's exported menu, so what
// a menu holds is decided once, by functions that tests can read without a display.

#include <QString>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class QMenu;
class QWidget;
class QIcon;

namespace pindrel::ui {

struct MenuEntry {
  enum class Kind { item, separator, header, info };
  // How an item shows that it is on: a check box, a radio button among its neighbours, or not
  // at all.
  enum class Mark { none, check, radio };

  Kind kind = Kind::item;
  std::string title;  // shown as it stands: an "&" in it is no mnemonic
  Mark mark = Mark::none;
  bool checked = false;
  bool enabled = true;  // headers and information lines are never enabled
  int indent = 0;
  std::string icon;  // an icon theme name or an absolute file path; empty for none
  std::function<void()> run;

  static MenuEntry item(std::string title, std::function<void()> run);
  static MenuEntry toggle(std::string title, bool on, std::function<void()> run);
  static MenuEntry choice(std::string title, bool chosen, std::function<void()> run);
  static MenuEntry separator();
  static MenuEntry header(std::string title);
  static MenuEntry info(std::string title, int indent = 0);
};

using MenuEntries = std::vector<MenuEntry>;

// One line per entry, for tests and logs: "Title", "[x] Title" / "[ ] Title" (check),
// "(*) Title" / "( ) Title" (radio), "# Header", "~ Information", "-" (separator); a disabled
// item gets " (disabled)".
std::vector<std::string> describe(const MenuEntries& entries);

// The title for a QMenu: "&" doubled so that it shows.
QString menuText(std::string_view title);

// At most `maxGraphemes` user-perceived characters: a longer label keeps that many and gets
// "…" (U+2026).
std::string cutLabel(std::string_view label, int maxGraphemes);

// The icon an entry names: from the icon theme, or a file; a null icon when neither has it.
QIcon entryIcon(const std::string& icon);

// A QMenu holding the entries; each action runs its entry's `run`. The caller owns the menu.
std::unique_ptr<QMenu> makeQMenu(const MenuEntries& entries, QWidget* parent = nullptr);

}  // namespace pindrel::ui
