#pragma once
// The application's tray item over the StatusNotifierItem protocol, with the label extension
// that hosts showing a text beside the icon read (XAyatanaLabel). It registers with the host's
// StatusNotifierWatcher, again whenever a watcher appears, and answers clicks: Activate is a
// left click, ContextMenu a right click on hosts that leave the menu to the item.
//
// Main thread only.

#include <QDBusConnection>
#include <QDBusServiceWatcher>
#include <QImage>
#include <QObject>
#include <functional>

#include "shell/tray/dbus_menu.h"
#include "shell/tray/dbus_types.h"

namespace pindrel::shell::tray {

// An image as the protocol carries it (ARGB32, network byte order).
IconPixmap iconPixmap(const QImage& image);

class StatusNotifierItem final : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
  Q_PROPERTY(QString Category READ category)
  Q_PROPERTY(QString Id READ id)
  Q_PROPERTY(QString Title READ title)
  Q_PROPERTY(QString Status READ status)
  Q_PROPERTY(int WindowId READ windowId)
  Q_PROPERTY(QString IconName READ iconName)
  Q_PROPERTY(pindrel::shell::tray::IconPixmaps IconPixmap READ iconPixmaps)
  Q_PROPERTY(QString OverlayIconName READ emptyName)
  Q_PROPERTY(pindrel::shell::tray::IconPixmaps OverlayIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionIconName READ emptyName)
  Q_PROPERTY(pindrel::shell::tray::IconPixmaps AttentionIconPixmap READ noPixmaps)
  Q_PROPERTY(QString AttentionMovieName READ emptyName)
  Q_PROPERTY(pindrel::shell::tray::ToolTip ToolTip READ toolTip)
  Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
  Q_PROPERTY(QDBusObjectPath Menu READ menu)
  Q_PROPERTY(QString XAyatanaLabel READ label)
  Q_PROPERTY(QString XAyatanaLabelGuide READ labelGuide)
  Q_PROPERTY(uint XAyatanaOrderingIndex READ orderingIndex)

 public:
  static constexpr const char* kPath = "/StatusNotifierItem";
  static constexpr const char* kWatcher = "org.kde.StatusNotifierWatcher";

  StatusNotifierItem(QDBusConnection bus, std::function<ui::MenuEntries()> menu);
  ~StatusNotifierItem() override;

  // Exports the item and its menu and registers with the watcher, if one is there. False when
  // the bus is not there.
  bool start();

  // What the item shows.
  void setIcon(const QList<QImage>& sizes);
  void setLabel(const QString& label, const QString& guide);
  void setToolTip(const QString& title, const QString& text);

  // A host has registered with the watcher (the item can be seen).
  bool hostPresent() const { return hostPresent_; }
  const QString& serviceName() const { return service_; }
  DBusMenu& dbusMenu() { return menu_; }

  std::function<void()> onActivate;
  std::function<void(QPoint at)> onContextMenu;

  QString category() const { return "ApplicationStatus"; }
  QString id() const { return "pindrel-recorder"; }
  QString title() const { return "Pindrel Recorder"; }
  QString status() const { return "Active"; }
  int windowId() const { return 0; }
  QString iconName() const { return {}; }
  QString emptyName() const { return {}; }
  IconPixmaps iconPixmaps() const { return icon_; }
  IconPixmaps noPixmaps() const { return {}; }
  ToolTip toolTip() const { return toolTip_; }
  bool itemIsMenu() const { return false; }
  QDBusObjectPath menu() const { return QDBusObjectPath(DBusMenu::kPath); }
  QString label() const { return label_; }
  QString labelGuide() const { return labelGuide_; }
  uint orderingIndex() const { return 0; }

 public slots:
  void Activate(int x, int y);
  void SecondaryActivate(int x, int y);
  void ContextMenu(int x, int y);
  void Scroll(int delta, const QString& orientation);

 signals:
  void NewTitle();
  void NewIcon();
  void NewAttentionIcon();
  void NewOverlayIcon();
  void NewToolTip();
  void NewStatus(const QString& status);
  void XAyatanaNewLabel(const QString& label, const QString& guide);

 private slots:
  void registerWithWatcher();

 private:
  QDBusConnection bus_;
  QString service_;
  DBusMenu menu_;
  QDBusServiceWatcher watcher_;
  IconPixmaps icon_;
  ToolTip toolTip_;
  QString label_;
  QString labelGuide_;
  bool hostPresent_ = false;
  bool started_ = false;
};

}  // namespace pindrel::shell::tray
