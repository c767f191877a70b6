#pragma once
// The D-Bus structures of the tray protocols (StatusNotifierItem and com.canonical.dbusmenu),
// with their marshalling. registerTrayTypes() before the first use.

#include <QByteArray>
#include <QDBusArgument>
#include <QList>
#include <QString>
#include <QVariantMap>

namespace pindrel::shell::tray {

// One size of an icon: ARGB32 pixels in network byte order, row by row.
struct IconPixmap {
  int width = 0;
  int height = 0;
  QByteArray bytes;
};
using IconPixmaps = QList<IconPixmap>;

struct ToolTip {
  QString iconName;
  IconPixmaps icon;
  QString title;
  QString text;
};

// A menu node: its id, its properties and its children, each a variant holding a MenuLayout.
struct MenuLayout {
  int id = 0;
  QVariantMap properties;
  QList<MenuLayout> children;
};

struct MenuItemProperties {
  int id = 0;
  QVariantMap properties;
};
using MenuItemPropertiesList = QList<MenuItemProperties>;

struct MenuItemRemovedProperties {
  int id = 0;
  QStringList names;
};
using MenuItemRemovedPropertiesList = QList<MenuItemRemovedProperties>;

struct MenuEvent {
  int id = 0;
  QString eventId;
  QDBusVariant data;
  uint timestamp = 0;
};
using MenuEvents = QList<MenuEvent>;

void registerTrayTypes();

QDBusArgument& operator<<(QDBusArgument& out, const IconPixmap& value);
const QDBusArgument& operator>>(const QDBusArgument& in, IconPixmap& value);
QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& value);
const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuLayout& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayout& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuItemProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemProperties& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuItemRemovedProperties& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemRemovedProperties& value);
QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& value);
const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& value);

}  // namespace pindrel::shell::tray

Q_DECLARE_METATYPE(pindrel::shell::tray::IconPixmap)
Q_DECLARE_METATYPE(pindrel::shell::tray::IconPixmaps)
Q_DECLARE_METATYPE(pindrel::shell::tray::ToolTip)
Q_DECLARE_METATYPE(pindrel::shell::tray::MenuLayout)
Q_DECLARE_METATYPE(pindrel::shell::tray::MenuItemProperties)
Q_DECLARE_METATYPE(pindrel::shell::tray::MenuItemPropertiesList)
Q_DECLARE_METATYPE(pindrel::shell::tray::MenuItemRemovedProperties)
Q_DECLARE_METATYPE(pindrel::shell::tray::MenuItemRemovedPropertiesList)
Q_DECLARE_METATYPE(pindrel::shell::tray::MenuEvent)
Q_DECLARE_METATYPE(pindrel::shell::tray::MenuEvents)
