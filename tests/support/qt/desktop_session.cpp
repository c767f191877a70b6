/*
 * Sets up a display, the Qt application and a private bus with a helper process on it, then talks
 * to that helper over D-Bus. The constructor's order matters: display, application, helper,
 * optional keyring, and last the test's own named connection. The other methods send control calls
 * through that connection, either to read what the helper recorded or to make it act as the user
 * or the desktop would.
 */
#include "support/qt/desktop_session.h"

#include <fcntl.h>
#include <unistd.h>

#include <QDBusMessage>
#include <QDBusReply>
#include <atomic>
#include <stdexcept>

#include "support/qt/qt_app.h"
#include "support/secret_service.h"
#include "support/xvfb.h"

namespace pindrel::testing {
namespace {

const char* const kDoubles = "org.pindrel.TestDoubles";
const char* const kDoublesPath = "/org/pindrel/TestDoubles";

// One string serves as both the bus name and the interface of the doubles, so a method name is
// enough to address a call.
QDBusMessage controlCall(const char* method) {
  return QDBusMessage::createMethodCall(kDoubles, kDoublesPath, kDoubles, method);
}

}  // namespace

const std::string& DesktopSession::display() {
  // The initialiser runs once in the process, and DISPLAY is set inside it, before a caller gets
  // the name back.
  static const Xvfb* server = [] {
    auto* xvfb = new Xvfb("1920x1080x24");  // kept for the process: Qt holds its connection
    ::setenv("DISPLAY", xvfb->display().c_str(), 1);
    return xvfb;
  }();
  return server->display();
}

DesktopSession::DesktopSession(const TempHome& home, const Options& options) : bus_(home) {
  // This has to precede qtApp(), which falls back to the offscreen platform when DISPLAY is unset
  // and makes its application object just once.
  display();
  qtApp();
  std::vector<std::string> args = {PINDREL_DESKTOP_DOUBLES_PATH};
  if (options.notifications) args.push_back("--notifications");
  if (options.watcher) args.push_back("--watcher");
  if (options.fileManager) args.push_back("--file-manager");
  if (!options.markup) args.push_back("--no-markup");
  if (options.portal) {
    args.push_back("--portal");
    args.push_back(std::to_string(options.colorScheme));
  }
  if (options.oldPortal) args.push_back("--old-portal");
  bus_.start(args, {"QT_QPA_PLATFORM=offscreen"});
  // The helper owning its name is the sign that it can take control calls.
  if (!bus_.waitForName(kDoubles)) throw std::runtime_error("the desktop doubles did not start");
  if (options.keyring) startKeyring(bus_);
  static std::atomic<int> sessions{0};
  // Qt keeps connections by name for the whole process. The rising number gives a second session
  // "pindrel-test-session-2" instead of the first one's connection.
  connectionName_ = QString("pindrel-test-session-%1").arg(++sessions);
  QDBusConnection connection =
      QDBusConnection::connectToBus(QString::fromStdString(bus_.address()), connectionName_);
  if (!connection.isConnected()) throw std::runtime_error("cannot connect to the private bus");
}

DesktopSession::~DesktopSession() { QDBusConnection::disconnectFromBus(connectionName_); }

QDBusConnection DesktopSession::bus() const { return QDBusConnection(connectionName_); }

nlohmann::json DesktopSession::askJson(const char* method) const {
  // The answer travels as one D-Bus string holding JSON text, which is parsed here.
  const QDBusReply<QString> reply = bus().call(controlCall(method));
  if (!reply.isValid()) throw std::runtime_error("the desktop doubles did not answer " + std::string(method));
  return nlohmann::json::parse(reply.value().toStdString());
}

nlohmann::json DesktopSession::notifications() const { return askJson("Notifications"); }
nlohmann::json DesktopSession::fileManagerCalls() const { return askJson("FileManagerCalls"); }

void DesktopSession::invokeAction(unsigned id, const QString& key) const {
  QDBusMessage call = controlCall("InvokeAction");
  // The C++ types fix the D-Bus signature: unsigned goes out as a 32-bit unsigned integer and
  // QString as a string.
  call << id << key;
  bus().call(call);
}

void DesktopSession::dismiss(unsigned id) const {
  QDBusMessage call = controlCall("Dismiss");
  call << id;
  bus().call(call);
}

void DesktopSession::setColorScheme(unsigned value) const {
  QDBusMessage call = controlCall("SetColorScheme");
  call << value;
  bus().call(call);
}

void DesktopSession::dropPortal() const { bus().call(controlCall("DropPortal")); }

QStringList DesktopSession::trayItems() const {
  const QDBusReply<QStringList> reply = bus().call(controlCall("Items"));
  // An error reply counts as no items, whereas askJson() throws on one.
  return reply.isValid() ? reply.value() : QStringList();
}

}  // namespace pindrel::testing
