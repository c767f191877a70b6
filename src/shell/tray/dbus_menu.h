#pragma once
// The tray item's menu exported over com.canonical.dbusmenu, which tray hosts draw themselves.
// The entries are built anew from the state of the moment each time the host is about to show
// the menu, as the application's menus are. A chosen entry runs on the main loop after the
// host's call has been answered.
//
// Main thread only.

#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <functional>

#include "shell/tray/dbus_types.h"
#include "ui/menu_entries.h"

namespace pindrel::shell::tray {

// A menu item's dbusmenu properties: label ("_" doubled, since "_" marks a mnemonic there),
// enabled, type, toggle type and state, icon name or PNG data.
QVariantMap menuItemProperties(const ui::MenuEntry& entry);

class DBusMenu final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
  Q_PROPERTY(uint Version READ version)
  Q_PROPERTY(QString TextDirection READ textDirection)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

 public:
  static constexpr const char* kPath = "/MenuBar";

  explicit DBusMenu(std::function<ui::MenuEntries()> build);
  // Exports it at kPath on `bus`; false when the path is taken.
  bool exportOn(QDBusConnection bus);

  uint version() const { return 3; }
  QString textDirection() const { return "ltr"; }
  QString status() const { return "normal"; }
  QStringList iconThemePath() const { return {}; }

  // The entries as the host last saw them.
  const ui::MenuEntries& entries() const { return entries_; }

 public slots:
  uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                 pindrel::shell::tray::MenuLayout& layout);
  pindrel::shell::tray::MenuItemPropertiesList GetGroupProperties(const QList<int>& ids,
                                                                  const QStringList& propertyNames);
  QDBusVariant GetProperty(int id, const QString& name);
  void Event(int id, const QString& eventId, const QDBusVariant& data, uint timestamp);
  QList<int> EventGroup(const pindrel::shell::tray::MenuEvents& events);
  bool AboutToShow(int id);
  QList<int> AboutToShowGroup(const QList<int>& ids, QList<int>& idErrors);

 signals:
  void ItemsPropertiesUpdated(const pindrel::shell::tray::MenuItemPropertiesList& updated,
                              const pindrel::shell::tray::MenuItemRemovedPropertiesList& removed);
  void LayoutUpdated(uint revision, int parent);
  void ItemActivationRequested(int id, uint timestamp);

 private:
  void rebuild();
  MenuLayout layout() const;
  std::function<ui::MenuEntries()> build_;
  ui::MenuEntries entries_;
  uint revision_ = 0;
};

}  // namespace pindrel::shell::tray
