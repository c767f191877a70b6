#pragma once
// A desktop session for the desktop's tests: the process's X server (one Xvfb per test process,
// made on first use, $DISPLAY set before the Qt application object exists), a private session
// bus of the test's own, and the doubles of the tray host, the notification server, the file
// manager and (when asked) the settings portal on it, started before anything of the
// application. Needs a TempHome first.

#include <QDBusConnection>
#include <QString>
#include <QStringList>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/session_bus.h"
#include "support/temp_home.h"

namespace pindrel::testing {

class DesktopSession {
 public:
  struct Options {
    bool notifications = true;
    bool watcher = true;  // a tray host is there
    bool fileManager = true;
    bool markup = true;  // the notification server takes body markup
    bool keyring = false;  // gnome-keyring's Secret Service on the same bus
    bool portal = false;   // a settings portal is there, with:
    int colorScheme = 0;   // its "color-scheme" (-1: it has none)
    bool oldPortal = false;  // only the older Read call
  };

  explicit DesktopSession(const TempHome& home) : DesktopSession(home, Options{}) {}
  DesktopSession(const TempHome& home, const Options& options);
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // The test process's own connection to the private bus.
  QDBusConnection bus() const;
  const std::string& busAddress() const { return bus_.address(); }
  // The process's X display (":N").
  static const std::string& display();

  // What the doubles received, and the user's actions on them.
  nlohmann::json notifications() const;
  void invokeAction(unsigned id, const QString& key) const;
  void dismiss(unsigned id) const;
  QStringList trayItems() const;
  nlohmann::json fileManagerCalls() const;
  // The desktop's appearance setting changes; the portal leaves the bus.
  void setColorScheme(unsigned value) const;
  void dropPortal() const;

 private:
  nlohmann::json askJson(const char* method) const;
  PrivateSessionBus bus_;
  QString connectionName_;
};

}  // namespace pindrel::testing
