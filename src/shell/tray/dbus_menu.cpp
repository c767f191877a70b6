/*
 * Serves a flat list of menu entries to a tray host as a two-level tree: a root with id 0 and the
 * entries below it. AboutToShow builds the entries afresh and raises the revision; GetLayout and
 * the property calls then answer from that stored list, and Event finds the clicked entry in it.
 * Ids are positions in the list, so they hold only until the next rebuild.
 */
#include "shell/tray/dbus_menu.h"

#include <QBuffer>
#include <QIcon>
#include <QPixmap>
#include <QTimer>

namespace pindrel::shell::tray {

QVariantMap menuItemProperties(const ui::MenuEntry& entry) {
  using Kind = ui::MenuEntry::Kind;
  if (entry.kind == Kind::separator) return {{"type", "separator"}};
  QString label = QString::fromStdString(entry.title).replace('_', "__");
  // Four spaces for each level, so an indent of 2 puts eight spaces before the text.
  if (entry.indent > 0) label.prepend(QString(entry.indent * 4, ' '));
  QVariantMap properties{{"label", label}};
  // Headers are disabled items: few hosts draw a section's text.
  if (entry.kind != Kind::item || !entry.enabled) properties["enabled"] = false;
  if (entry.kind == Kind::item && entry.mark != ui::MenuEntry::Mark::none) {
    properties["toggle-type"] = entry.mark == ui::MenuEntry::Mark::check ? "checkmark" : "radio";
    properties["toggle-state"] = entry.checked ? 1 : 0;
  }
  if (!entry.icon.empty()) {
    // A leading slash marks a file path, which is sent as a 16 by 16 PNG. Other values are theme
    // names that the host looks up itself.
    if (entry.icon.front() != '/') {
      properties["icon-name"] = QString::fromStdString(entry.icon);
    } else if (const QIcon icon = ui::entryIcon(entry.icon); !icon.isNull()) {
      QByteArray png;
      QBuffer buffer(&png);
      buffer.open(QIODevice::WriteOnly);
      icon.pixmap(16, 16).save(&buffer, "PNG");
      properties["icon-data"] = png;
    }
  }
  return properties;
}

DBusMenu::DBusMenu(std::function<ui::MenuEntries()> build) : build_(std::move(build)) {
  // Qt must know how to marshal the custom types before the slots that use them are exported.
  registerTrayTypes();
}

bool DBusMenu::exportOn(QDBusConnection bus) {
  return bus.registerObject(kPath, this,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties);
}

void DBusMenu::rebuild() {
  entries_ = build_ ? build_() : ui::MenuEntries{};
  // Zero therefore means that nothing has been built yet, which GetLayout checks.
  ++revision_;
}

MenuLayout DBusMenu::layout() const {
  MenuLayout root{0, {{"children-display", "submenu"}}, {}};
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Entry i gets id i + 1, because 0 belongs to the root; the first entry is 1.
    root.children.push_back({static_cast<int>(i + 1), menuItemProperties(entries_[i]), {}});
  }
  return root;
}

uint DBusMenu::GetLayout(int parentId, int recursionDepth, const QStringList&, MenuLayout& layoutOut) {
  if (revision_ == 0) rebuild();  // a host that asks before announcing a show
  const MenuLayout root = layout();
  if (parentId == 0) {
    layoutOut = root;
    // Entries have no children of their own, so any depth other than 0 gives the same full answer.
    if (recursionDepth == 0) layoutOut.children.clear();
  } else if (parentId > 0 && parentId <= static_cast<int>(root.children.size())) {
    layoutOut = root.children[parentId - 1];
  } else {
    layoutOut = MenuLayout{parentId, {}, {}};
  }
  return revision_;
}

MenuItemPropertiesList DBusMenu::GetGroupProperties(const QList<int>& ids, const QStringList&) {
  MenuItemPropertiesList list;
  const MenuLayout root = layout();
  for (int id : ids) {
    // Ids outside the list are left out of the answer, and the requested property names do not
    // narrow it.
    if (id == 0) list.push_back({0, root.properties});
    else if (id > 0 && id <= static_cast<int>(root.children.size())) list.push_back({id, root.children[id - 1].properties});
  }
  return list;
}

QDBusVariant DBusMenu::GetProperty(int id, const QString& name) {
  const auto list = GetGroupProperties({id}, {name});
  return QDBusVariant(list.isEmpty() ? QVariant() : list.front().properties.value(name));
}

void DBusMenu::Event(int id, const QString& eventId, const QDBusVariant&, uint) {
  if (eventId != "clicked" || id < 1 || id > static_cast<int>(entries_.size())) return;
  const ui::MenuEntry& entry = entries_[id - 1];
  if (entry.kind != ui::MenuEntry::Kind::item || !entry.enabled || !entry.run) return;
  // After the host's call is answered: an action may open a window or quit.
  QTimer::singleShot(0, this, [run = entry.run] { run(); });
}

QList<int> DBusMenu::EventGroup(const MenuEvents& events) {
  QList<int> errors;
  for (const auto& event : events) {
    // Id 0 counts as known here, but Event ignores it because the root has no action.
    if (event.id < 0 || event.id > static_cast<int>(entries_.size())) errors << event.id;
    else Event(event.id, event.eventId, event.data, event.timestamp);
  }
  return errors;
}

bool DBusMenu::AboutToShow(int id) {
  if (id != 0) return false;
  // The rebuild comes before the signal so that the announced revision is the one GetLayout will
  // return.
  rebuild();
  emit LayoutUpdated(revision_, 0);
  return true;
}

QList<int> DBusMenu::AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors) {
  idErrors.clear();
  QList<int> updates;
  for (int id : ids) {
    if (AboutToShow(id)) updates << id;
  }
  return updates;
}

}  // namespace pindrel::shell::tray
