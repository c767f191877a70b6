/*
 * Teaches Qt D-Bus to write and read the structures used by the tray item and its menu.
 * registerTrayTypes makes the types known to Qt, which then calls the stream operators below
 * whenever such a value crosses the bus. Each pair of operators must name the same fields in the
 * same order, because D-Bus structures carry no field names. A change on one side alone would
 * alter the signature or mix up values.
 */
#include "shell/tray/dbus_types.h"

#include <QDBusMetaType>

namespace pindrel::shell::tray {

void registerTrayTypes() {
  // The static's initialiser runs on the first call only, so callers may call this as often as
  // they like.
  static const bool once = [] {
    qDBusRegisterMetaType<IconPixmap>();
    // A list needs its element type registered as well: Qt takes the array's element signature
    // from it, even when the list is empty.
    qDBusRegisterMetaType<IconPixmaps>();
    qDBusRegisterMetaType<ToolTip>();
    qDBusRegisterMetaType<MenuLayout>();
    qDBusRegisterMetaType<MenuItemProperties>();
    qDBusRegisterMetaType<MenuItemPropertiesList>();
    qDBusRegisterMetaType<MenuItemRemovedProperties>();
    qDBusRegisterMetaType<MenuItemRemovedPropertiesList>();
    qDBusRegisterMetaType<MenuEvent>();
    qDBusRegisterMetaType<MenuEvents>();
    return true;
  }();
  (void)once;
}

QDBusArgument& operator<<(QDBusArgument& out, const IconPixmap& value) {
  out.beginStructure();
  out << value.width << value.height << value.bytes;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, IconPixmap& value) {
  in.beginStructure();
  in >> value.width >> value.height >> value.bytes;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const ToolTip& value) {
  out.beginStructure();
  out << value.iconName << value.icon << value.title << value.text;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, ToolTip& value) {
  in.beginStructure();
  in >> value.iconName >> value.icon >> value.title >> value.text;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuLayout& value) {
  out.beginStructure();
  out << value.id << value.properties;
  // Children are wrapped in variants because a D-Bus signature cannot describe a type that
  // contains itself. The element type is stated up front so that an entry without children still
  // writes a well-typed empty array.
  out.beginArray(qMetaTypeId<QDBusVariant>());
  for (const auto& child : value.children) out << QDBusVariant(QVariant::fromValue(child));
  out.endArray();
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuLayout& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  // Reading into a value that was used before would otherwise append to its old children.
  value.children.clear();
  in.beginArray();
  while (!in.atEnd()) {
    QDBusVariant variant;
    in >> variant;
    // A structure inside a variant arrives as a still packed QDBusArgument, not as a MenuLayout,
    // so it has to be taken out and read by hand.
    const QDBusArgument child = variant.variant().value<QDBusArgument>();
    MenuLayout layout;
    // Calls this same operator again, so nested levels are read until a layout has no children.
    child >> layout;
    value.children.push_back(layout);
  }
  in.endArray();
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuItemProperties& value) {
  out.beginStructure();
  out << value.id << value.properties;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemProperties& value) {
  in.beginStructure();
  in >> value.id >> value.properties;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuItemRemovedProperties& value) {
  out.beginStructure();
  out << value.id << value.names;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuItemRemovedProperties& value) {
  in.beginStructure();
  in >> value.id >> value.names;
  in.endStructure();
  return in;
}

QDBusArgument& operator<<(QDBusArgument& out, const MenuEvent& value) {
  out.beginStructure();
  // The event's data stays a variant, as its type depends on the kind of event.
  out << value.id << value.eventId << value.data << value.timestamp;
  out.endStructure();
  return out;
}

const QDBusArgument& operator>>(const QDBusArgument& in, MenuEvent& value) {
  in.beginStructure();
  in >> value.id >> value.eventId >> value.data >> value.timestamp;
  in.endStructure();
  return in;
}

}  // namespace pindrel::shell::tray
