// Doubles of the desktop's session services for tests, on the session bus the environment names:
// a notification server (org.freedesktop.Notifications), a tray host's StatusNotifierWatcher
// (org.kde.StatusNotifierWatcher), a file manager (org.freedesktop.FileManager1) and the settings
// portal's appearance setting (org.freedesktop.portal.Desktop). Each serves only when asked on
// the command line (--notifications, --watcher, --file-manager, --portal N with the starting
// "color-scheme", or -1 for none; --no-markup: the notification server takes no body markup;
// --old-portal: the portal has only Read, which wraps the value in one more variant). What they
// received is read, and the user's actions are played, through org.pindrel.TestDoubles at
// /org/pindrel/TestDoubles.
//
// Prints "ready" on standard output once every name asked for is owned.

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusError>
#include <QDBusVariant>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QVariantMap>
#include <cstdio>

namespace {

// Keeps a log rather than a set of live notifications: entries are appended and later marked
// closed, but not removed, so a test can see the whole history in order. An id may appear in
// several entries, of which at most one is open.
class NotificationServer : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  explicit NotificationServer(bool markup) : markup_(markup) {}
  QJsonArray posted;

 public slots:
  QStringList GetCapabilities() {
    QStringList caps{"body", "actions"};
    if (markup_) caps << "body-markup";
    return caps;
  }
  // Qt D-Bus sends the return value first and then the reference parameters as further outputs, so
  // their order here is the order in the reply.
  QString GetServerInformation(QString& vendor, QString& version, QString& specVersion) {
    vendor = "Pindrel tests";
    version = "1";
    specVersion = "1.2";
    return "pindrel-notification-double";
  }
  uint Notify(const QString& app, uint replaces, const QString& icon, const QString& summary,
              const QString& body, const QStringList& actions, const QVariantMap& hints, int timeout) {
    // An id is reused only while its notification is open. If 1 is open, replacing 1 returns 1; if
    // it was closed, the call gets a fresh id such as 2. The counter is raised before use, so 0 is
    // not handed out at the start and keeps its meaning of "replaces nothing".
    const uint id = replaces != 0 && isOpen(replaces) ? replaces : ++lastId_;
    QJsonObject entry{{"id", int(id)},        {"app", app},         {"replaces", int(replaces)},
                      {"icon", icon},         {"summary", summary}, {"body", body},
                      {"actions", QJsonArray::fromStringList(actions)},
                      {"desktopEntry", hints.value("desktop-entry").toString()},
                      {"timeout", timeout},   {"open", true}};
    // The old entry with this id must be closed before the new one is appended, or the loop would
    // mark the new one as well.
    for (int i = 0; i < posted.size(); ++i) {
      QJsonObject old = posted[i].toObject();
      if (old["id"].toInt() == int(id) && old["open"].toBool()) {
        old["open"] = false;
        // The size before the append is the index the new entry will get: with one entry at index
        // 0, the old one records replacedBy 1.
        old["replacedBy"] = posted.size();
        // toObject() gave a copy, so the change has to be stored back into the array.
        posted[i] = old;
      }
    }
    posted.append(entry);
    return id;
  }
  // Reason 3 is the specification's code for a notification closed by a call to CloseNotification.
  void CloseNotification(uint id) { close(id, 3); }

 public:
  // Being a plain method and not a slot, this is not exported on the bus; Control calls it for the
  // user's actions. The signal goes out only if an open entry was found, so closing an unknown or
  // already closed id is silent.
  void close(uint id, uint reason) {
    bool found = false;
    for (int i = 0; i < posted.size(); ++i) {
      QJsonObject entry = posted[i].toObject();
      if (entry["id"].toInt() == int(id) && entry["open"].toBool()) {
        entry["open"] = false;
        entry["closedBy"] = int(reason);
        posted[i] = entry;
        found = true;
      }
    }
    if (found) emit NotificationClosed(id, reason);
  }
  bool isOpen(uint id) const {
    for (const auto& value : posted) {
      const QJsonObject entry = value.toObject();
      if (entry["id"].toInt() == int(id) && entry["open"].toBool()) return true;
    }
    return false;
  }

 signals:
  void NotificationClosed(uint id, uint reason);
  void ActionInvoked(uint id, const QString& actionKey);

 private:
  bool markup_;
  uint lastId_ = 0;
};

// Keeps the list of tray items and drops an item when the bus name it was registered under
// disappears. QDBusContext gives the slots access to the calling message.
class Watcher : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)

 public:
  explicit Watcher(QDBusConnection bus) : owners_(QString(), bus, QDBusServiceWatcher::WatchForUnregistration) {
    connect(&owners_, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& gone) {
      // The loop walks a copy because the body removes from items_.
      for (const QString& item : QStringList(items_)) {
        // The slash makes the whole name match, so when ":1.5" goes away the items of ":1.52"
        // stay.
        if (item.startsWith(gone + "/")) {
          items_.removeAll(item);
          emit StatusNotifierItemUnregistered(item);
        }
      }
      owners_.removeWatchedService(gone);
    });
  }
  QStringList items() const { return items_; }
  // Reporting a host tells applications that a tray exists to show their item.
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }

 public slots:
  void RegisterStatusNotifierItem(const QString& service) {
    const QString sender = message().service();
    // A path alone names an object of the caller; a bus name means its usual object.
    const QString item = service.startsWith('/') ? sender + service : service + "/StatusNotifierItem";
    if (!items_.contains(item)) items_ << item;
    // The watched name must be the part of the item before its first slash, since the removal code
    // matches on that prefix.
    owners_.addWatchedService(service.startsWith('/') ? sender : service);
    emit StatusNotifierItemRegistered(item);
  }
  // Accepted without effect, because hostRegistered() already answers true.
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
  QDBusServiceWatcher owners_;
};

// Opens nothing: each call is appended to a list, in order of arrival, which the test reads
// through Control.
class FileManager : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

 public:
  QJsonArray calls;

 public slots:
  void ShowFolders(const QStringList& uris, const QString& startup) { record("ShowFolders", uris, startup); }
  void ShowItems(const QStringList& uris, const QString& startup) { record("ShowItems", uris, startup); }
  void ShowItemProperties(const QStringList& uris, const QString& startup) {
    record("ShowItemProperties", uris, startup);
  }

 private:
  void record(const QString& method, const QStringList& uris, const QString& startup) {
    calls.append(QJsonObject{{"method", method}, {"uris", QJsonArray::fromStringList(uris)},
                             {"startup", startup}});
  }
};

class PortalSettings : public QObject, protected QDBusContext {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")

 public:
  // A negative scheme stands for a portal that does not know the setting, so reads get an error.
  PortalSettings(int scheme, bool old) : scheme_(scheme), old_(old) {}
  // A change of the desktop's setting, told to everyone on the bus.
  void set(uint scheme) {
    scheme_ = int(scheme);
    // The value is sent as an unsigned integer inside a variant, the same type that value()
    // returns for reads.
    emit SettingChanged(kNamespace, kKey, QDBusVariant(QVariant::fromValue(scheme)));
  }

 public slots:
  QDBusVariant ReadOne(const QString& ns, const QString& key) {
    if (old_) {
      sendErrorReply(QDBusError::UnknownMethod, "No such method ReadOne");
      // After an error reply has been sent, Qt D-Bus ignores the slot's return value, so the empty
      // variant does not reach the caller.
      return {};
    }
    return value(ns, key);
  }
  QDBusVariant Read(const QString& ns, const QString& key) {
    // If value() refuses the request it has already sent the error, and the wrapped result below
    // is dropped.
    const QDBusVariant inner = value(ns, key);
    return QDBusVariant(QVariant::fromValue(inner));
  }

 signals:
  void SettingChanged(const QString& ns, const QString& key, const QDBusVariant& value);

 private:
  static constexpr const char* kNamespace = "org.freedesktop.appearance";
  static constexpr const char* kKey = "color-scheme";
  QDBusVariant value(const QString& ns, const QString& key) {
    // Another namespace or key gets the same NotFound error as a setting that is absent.
    if (ns != kNamespace || key != kKey || scheme_ < 0) {
      sendErrorReply("org.freedesktop.portal.Error.NotFound", "Requested setting not found");
      return {};
    }
    return QDBusVariant(QVariant::fromValue(uint(scheme_)));
  }
  int scheme_;
  bool old_;
};

// The test's side of the bus. A pointer stays null when its double was not asked for, and the
// methods then answer with an empty list or do nothing, so a test need not know which doubles run.
class Control : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.pindrel.TestDoubles")

 public:
  NotificationServer* notifications = nullptr;
  Watcher* watcher = nullptr;
  FileManager* fileManager = nullptr;
  PortalSettings* portal = nullptr;

 public slots:
  QString Notifications() {
    return notifications ? QJsonDocument(notifications->posted).toJson(QJsonDocument::Compact) : "[]";
  }
  // The user clicks a notification (action "default") or one of its buttons; the server then
  // closes it, as servers do.
  void InvokeAction(uint id, const QString& key) {
    if (!notifications) return;
    // The action is sent before the close, so a client that forgets a notification on
    // NotificationClosed still knows the id when the action arrives.
    emit notifications->ActionInvoked(id, key);
    // Reason 2 is the specification's code for dismissal by the user.
    notifications->close(id, 2);
  }
  // The user dismisses it.
  void Dismiss(uint id) {
    if (notifications) notifications->close(id, 2);
  }
  QStringList Items() { return watcher ? watcher->items() : QStringList(); }
  void SetColorScheme(uint scheme) {
    if (portal) portal->set(scheme);
  }
  // The portal leaves the bus.
  void DropPortal() { QDBusConnection::sessionBus().unregisterService("org.freedesktop.portal.Desktop"); }
  QString FileManagerCalls() {
    return fileManager ? QJsonDocument(fileManager->calls).toJson(QJsonDocument::Compact) : "[]";
  }
};

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  const QStringList args = app.arguments();
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) {
    std::fprintf(stderr, "desktop doubles: no session bus\n");
    return 1;
  }
  Control control;
  // The object is registered before the name is taken, so a client that sees the name appear can
  // call the object at once. Failure at either step, for instance when another process owns the
  // name, ends the program with status 1.
  const auto serve = [&](QObject* object, const QString& name, const QString& path) {
    if (!bus.registerObject(path, object,
                            QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                                QDBusConnection::ExportAllProperties) ||
        !bus.registerService(name)) {
      std::fprintf(stderr, "desktop doubles: cannot serve %s\n", qPrintable(name));
      std::exit(1);
    }
  };
  NotificationServer notifications(!args.contains("--no-markup"));
  Watcher watcher(bus);
  FileManager fileManager;
  if (args.contains("--notifications")) {
    control.notifications = &notifications;
    serve(&notifications, "org.freedesktop.Notifications", "/org/freedesktop/Notifications");
  }
  if (args.contains("--watcher")) {
    control.watcher = &watcher;
    serve(&watcher, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher");
  }
  if (args.contains("--file-manager")) {
    control.fileManager = &fileManager;
    serve(&fileManager, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1");
  }
  const int portalAt = int(args.indexOf("--portal"));
  // "--portal" as the last argument, with no value after it, counts as -1; text that is not a
  // number becomes 0.
  PortalSettings portal(portalAt >= 0 && portalAt + 1 < args.size() ? args[portalAt + 1].toInt() : -1,
                        args.contains("--old-portal"));
  if (portalAt >= 0) {
    control.portal = &portal;
    serve(&portal, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop");
  }
  // Control comes last, when its pointers are already set.
  serve(&control, "org.pindrel.TestDoubles", "/org/pindrel/TestDoubles");
  std::printf("ready\n");
  // Standard output to a pipe is buffered, and exec() does not return while the doubles serve, so
  // without the flush a waiting test would not see "ready".
  std::fflush(stdout);
  return app.exec();
}

#include "desktop_doubles.moc"
