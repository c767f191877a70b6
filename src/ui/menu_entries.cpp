/*
 * Describes menus as plain data, then renders them either as text lines or as a real QMenu. The
 * factory functions fill in entries so that those without an action are disabled from the start.
 * makeQMenu() walks the entries once in order, which matters because neighbouring radio items form
 * a group, and sends each title and icon through the helpers here.
 */
#include "ui/menu_entries.h"

#include <QActionGroup>
#include <QFileInfo>
#include <QFont>
#include <QIcon>
#include <QMenu>
#include <QTextBoundaryFinder>

namespace pindrel::ui {

MenuEntry MenuEntry::item(std::string title, std::function<void()> run) {
  MenuEntry entry;
  entry.title = std::move(title);
  entry.run = std::move(run);
  return entry;
}

MenuEntry MenuEntry::toggle(std::string title, bool on, std::function<void()> run) {
  MenuEntry entry = item(std::move(title), std::move(run));
  entry.mark = Mark::check;
  entry.checked = on;
  return entry;
}

MenuEntry MenuEntry::choice(std::string title, bool chosen, std::function<void()> run) {
  MenuEntry entry = item(std::move(title), std::move(run));
  entry.mark = Mark::radio;
  entry.checked = chosen;
  return entry;
}

// Disabled like headers and info lines, so the enabled flag alone tells what can be chosen.
MenuEntry MenuEntry::separator() {
  MenuEntry entry;
  entry.kind = Kind::separator;
  entry.enabled = false;
  return entry;
}

MenuEntry MenuEntry::header(std::string title) {
  MenuEntry entry;
  entry.kind = Kind::header;
  entry.title = std::move(title);
  entry.enabled = false;
  return entry;
}

MenuEntry MenuEntry::info(std::string title, int indent) {
  MenuEntry entry;
  entry.kind = Kind::info;
  entry.title = std::move(title);
  entry.enabled = false;
  entry.indent = indent;
  return entry;
}

// One line per entry, in order: a checked, disabled toggle "Mute" becomes "[x] Mute (disabled)".
// Indent and icon are left out.
std::vector<std::string> describe(const MenuEntries& entries) {
  std::vector<std::string> lines;
  for (const auto& entry : entries) {
    std::string line;
    switch (entry.kind) {
      case MenuEntry::Kind::separator: line = "-"; break;
      case MenuEntry::Kind::header: line = "# " + entry.title; break;
      case MenuEntry::Kind::info: line = "~ " + entry.title; break;
      case MenuEntry::Kind::item:
        switch (entry.mark) {
          case MenuEntry::Mark::none: break;
          case MenuEntry::Mark::check: line = entry.checked ? "[x] " : "[ ] "; break;
          case MenuEntry::Mark::radio: line = entry.checked ? "(*) " : "( ) "; break;
        }
        line += entry.title;
        if (!entry.enabled) line += " (disabled)";
        break;
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// Qt reads a single "&" in a menu text as the mark of a shortcut key, so "Q&A" has to be passed as
// "Q&&A" to show as written.
QString menuText(std::string_view title) {
  return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()))
      .replace(QLatin1Char('&'), QLatin1String("&&"));
}

std::string cutLabel(std::string_view label, int maxGraphemes) {
  const QString text = QString::fromUtf8(label.data(), static_cast<qsizetype>(label.size()));
  // Counts what a reader sees as characters, so an accented letter or a joined emoji is never
  // split in the middle.
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  for (qsizetype at = graphemes.toNextBoundary(); at != -1; at = graphemes.toNextBoundary()) {
    if (++count == maxGraphemes) {
      // The limit was reached exactly at the end, so nothing is cut. With a limit of 2, "ab" stays
      // whole and "abc" becomes "ab…", the ellipsis coming on top of the limit.
      if (at >= text.size()) break;
      return (text.left(at) + QChar(0x2026)).toStdString();
    }
  }
  return std::string(label);
}

QIcon entryIcon(const std::string& icon) {
  if (icon.empty()) return {};
  const QString name = QString::fromStdString(icon);
  // An absolute path must exist, else the icon is null and the entry gets none; any other name is
  // looked up in the icon theme.
  if (QFileInfo(name).isAbsolute()) return QFileInfo::exists(name) ? QIcon(name) : QIcon();
  return QIcon::fromTheme(name);
}

std::unique_ptr<QMenu> makeQMenu(const MenuEntries& entries, QWidget* parent) {
  auto menu = std::make_unique<QMenu>(parent);
  QActionGroup* radios = nullptr;  // a run of radio items chooses one among them
  for (const auto& entry : entries) {
    // Anything but a radio item ends the current group: two radio items, a separator and two more
    // make two independent groups.
    if (entry.kind != MenuEntry::Kind::item || entry.mark != MenuEntry::Mark::radio) radios = nullptr;
    if (entry.kind == MenuEntry::Kind::separator) {
      menu->addSeparator();
      continue;
    }
    // Headers are plain disabled items: not every style draws a section's text.
    QString text = menuText(entry.title);
    if (entry.indent > 0) text.prepend(QString(entry.indent * 4, QLatin1Char(' ')));
    QAction* action = menu->addAction(text);
    // Headers and info lines are disabled here whatever their own flag says.
    action->setEnabled(entry.kind == MenuEntry::Kind::item && entry.enabled);
    if (entry.kind == MenuEntry::Kind::header) {
      QFont font = action->font();
      font.setBold(true);
      action->setFont(font);
    }
    if (const QIcon icon = entryIcon(entry.icon); !icon.isNull()) action->setIcon(icon);
    // Headers and info lines are finished; marks and actions are for items only.
    if (entry.kind != MenuEntry::Kind::item) continue;
    if (entry.mark != MenuEntry::Mark::none) {
      action->setCheckable(true);
      action->setChecked(entry.checked);
    }
    if (entry.mark == MenuEntry::Mark::radio) {
      if (radios == nullptr) {
        // The menu owns the group, which is therefore deleted with it.
        radios = new QActionGroup(menu.get());
        // At most one item in the group is checked, and none is allowed too, so a list without a
        // current choice can be shown.
        radios->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
      }
      radios->addAction(action);
    }
    // The menu is the context object, so the connection ends when the menu is destroyed. An item
    // without an action is still shown but does nothing when chosen.
    if (entry.run) QObject::connect(action, &QAction::triggered, menu.get(), entry.run);
  }
  return menu;
}

}  // namespace pindrel::ui
