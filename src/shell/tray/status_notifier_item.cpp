/*
 * Exports a tray item and its menu on D-Bus and keeps it registered with the watcher. start()
 * exports first, then registers; after that a new watcher owner or a newly registered host runs
 * registerWithWatcher() again, which ends by refreshing hostPresent_. The setters store what the
 * property getters return and emit a signal that tells hosts of the change. Clicks arrive as D-Bus
 * calls and reach the callbacks through the event loop.
 */
#include "shell/tray/status_notifier_item.h"

#include <unistd.h>

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QtEndian>
#include <atomic>

namespace pindrel::shell::tray {
namespace {

QDBusMessage watcherCall(const char* method) {
  return QDBusMessage::createMethodCall(StatusNotifierItem::kWatcher, "/StatusNotifierWatcher",
                                        StatusNotifierItem::kWatcher, method);
}

}  // namespace

IconPixmap iconPixmap(const QImage& image) {
  // Each ARGB32 pixel is a 32-bit word in the machine's own byte order; as big endian it becomes
  // the bytes A, R, G, B, so 0x80FF0000 is written as 80 FF 00 00. A 22 x 22 image yields 1936
  // bytes, a null image a 0 x 0 pixmap without bytes.
  const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
  IconPixmap pixmap{argb.width(), argb.height(), {}};
  pixmap.bytes.resize(static_cast<qsizetype>(argb.width()) * argb.height() * 4);
  auto* out = reinterpret_cast<quint32*>(pixmap.bytes.data());
  for (int y = 0; y < argb.height(); ++y) {
    const auto* row = reinterpret_cast<const quint32*>(argb.constScanLine(y));
    for (int x = 0; x < argb.width(); ++x) *out++ = qToBigEndian<quint32>(row[x]);
  }
  return pixmap;
}

StatusNotifierItem::StatusNotifierItem(QDBusConnection bus, std::function<ui::MenuEntries()> menu)
    : bus_(std::move(bus)),
      menu_(std::move(menu)),
      watcher_(kWatcher, bus_, QDBusServiceWatcher::WatchForOwnerChange) {
  registerTrayTypes();
  // The process id separates processes and the counter separates items within one: the first two
  // items of process 4321 end in -4321-1 and -4321-2.
  static std::atomic<int> items{0};
  service_ = QString("org.kde.StatusNotifierItem-%1-%2").arg(::getpid()).arg(++items);
  connect(&watcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
          [this](const QString&, const QString&, const QString& owner) {
            // An empty owner means the watcher has gone, and a new one has not been asked about
            // hosts yet, so the flag drops either way.
            hostPresent_ = false;
            if (!owner.isEmpty() && started_) registerWithWatcher();
          });
  bus_.connect(kWatcher, "/StatusNotifierWatcher", kWatcher, "StatusNotifierHostRegistered", this,
               SLOT(registerWithWatcher()));
}

StatusNotifierItem::~StatusNotifierItem() {
  if (!started_) return;
  bus_.unregisterObject(kPath);
  bus_.unregisterObject(DBusMenu::kPath);
  bus_.unregisterService(service_);
}

bool StatusNotifierItem::start() {
  if (!bus_.isConnected()) return false;
  // The name is claimed last, so whoever sees it appear already finds both objects behind it; the
  // first step that fails skips the rest.
  if (!bus_.registerObject(kPath, this,
                           QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals |
                               QDBusConnection::ExportAllProperties) ||
      !menu_.exportOn(bus_) || !bus_.registerService(service_)) {
    return false;
  }
  started_ = true;
  registerWithWatcher();
  return true;
}

void StatusNotifierItem::registerWithWatcher() {
  QDBusMessage registration = watcherCall("RegisterStatusNotifierItem");
  registration << service_;
  auto* pending = new QDBusPendingCallWatcher(bus_.asyncCall(registration), this);
  connect(pending, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    if (w->isError()) {
      hostPresent_ = false;
      return;
    }
    // Asked only after the registration succeeded; the answer comes later still, so hostPresent_
    // lags behind start().
    QDBusMessage read = QDBusMessage::createMethodCall(kWatcher, "/StatusNotifierWatcher",
                                                       "org.freedesktop.DBus.Properties", "Get");
    read << QString(kWatcher) << QString("IsStatusNotifierHostRegistered");
    auto* host = new QDBusPendingCallWatcher(bus_.asyncCall(read), this);
    connect(host, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* h) {
      h->deleteLater();
      const QDBusPendingReply<QDBusVariant> reply = *h;
      hostPresent_ = !reply.isError() && reply.value().variant().toBool();
    });
  });
}

void StatusNotifierItem::setIcon(const QList<QImage>& sizes) {
  icon_.clear();
  for (const auto& image : sizes) icon_.push_back(iconPixmap(image));
  emit NewIcon();
}

void StatusNotifierItem::setLabel(const QString& label, const QString& guide) {
  if (label == label_ && guide == labelGuide_) return;
  label_ = label;
  labelGuide_ = guide;
  emit XAyatanaNewLabel(label_, labelGuide_);
}

void StatusNotifierItem::setToolTip(const QString& title, const QString& text) {
  if (toolTip_.title == title && toolTip_.text == text) return;
  toolTip_.title = title;
  toolTip_.text = text;
  emit NewToolTip();
}

// Answered first, acted on after: a click may open the panel or a menu.
void StatusNotifierItem::Activate(int, int) {
  // The item as context drops the pending call if it is destroyed first, and the callback is
  // looked up when it runs.
  QTimer::singleShot(0, this, [this] {
    if (onActivate) onActivate();
  });
}

void StatusNotifierItem::SecondaryActivate(int, int) {}

void StatusNotifierItem::ContextMenu(int x, int y) {
  QTimer::singleShot(0, this, [this, x, y] {
    if (onContextMenu) onContextMenu(QPoint(x, y));
  });
}

void StatusNotifierItem::Scroll(int, const QString&) {}

}  // namespace pindrel::shell::tray
