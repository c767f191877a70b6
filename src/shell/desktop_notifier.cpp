/*
 * Turns the model's events into Notify calls and brings the server's answers and signals back as
 * callbacks. Two maps carry the state: shown_ holds the latest post of an identifier, and
 * identifiers_ leads from a server id back to it. Since answers arrive later, each post takes a
 * number from posts_, and an answer counts only if its number is still the entry's. setup() should
 * run before the first post, because only then do posts wait for the capabilities that decide how
 * bodies are written.
 */
#include "shell/desktop_notifier.h"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QTimer>
#include <QVariantMap>

#include "common/log.h"
#include "platform/desktop/workspace.h"
#include "platform/runtime/localization.h"

namespace pindrel::shell {
namespace {

const char* const kService = "org.freedesktop.Notifications";
const char* const kPath = "/org/freedesktop/Notifications";
const char* const kInterface = "org.freedesktop.Notifications";
// The installed .desktop file's name, so that the server shows our name and icon.
const char* const kDesktopEntry = "pindrel-recorder";

QDBusMessage call(const char* method) {
  return QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
}

QString text(const std::string& s) { return QString::fromStdString(s); }

}  // namespace

NotifyReply::NotifyReply(std::function<void(uint id)> shown,
                         std::function<void(const QDBusError&)> failed, QObject* parent)
    : QObject(parent), shown_(std::move(shown)), failed_(std::move(failed)) {}

void NotifyReply::answered(uint id) {
  // Deletion is deferred to the event loop, so the object and its callback outlive the call below.
  deleteLater();
  shown_(id);
}

void NotifyReply::refused(const QDBusError& error) {
  deleteLater();
  failed_(error);
}

DesktopNotifier::DesktopNotifier(QDBusConnection bus, recording::Log& log,
                                 platform::Workspace& workspace)
    : bus_(std::move(bus)), log_(log), workspace_(workspace) {
  bus_.connect(kService, kPath, kInterface, "ActionInvoked", this,
               SLOT(onActionInvoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onClosed(uint, uint)));
}

DesktopNotifier::~DesktopNotifier() {
  bus_.disconnect(kService, kPath, kInterface, "ActionInvoked", this,
                  SLOT(onActionInvoked(uint, QString)));
  bus_.disconnect(kService, kPath, kInterface, "NotificationClosed", this, SLOT(onClosed(uint, uint)));
}

// The server information serves only as a test that a server answers. The capabilities decide
// markup_, and either outcome of that call releases the waiting posts.
void DesktopNotifier::setup() {
  auto* info = new QDBusPendingCallWatcher(bus_.asyncCall(call("GetServerInformation")), this);
  connect(info, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QString, QString, QString, QString> reply = *w;
    if (reply.isError()) {
      log_.write("Notifications: not allowed (" +
                 recording::Log::quoted(reply.error().message().toStdString()) + ")");
    } else {
      log_.write("Notifications: allowed");
    }
  });
  capabilitiesPending_ = true;
  auto* caps = new QDBusPendingCallWatcher(bus_.asyncCall(call("GetCapabilities")), this);
  connect(caps, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    const QDBusPendingReply<QStringList> reply = *w;
    // On an error markup_ keeps its value, so at first set-up the bodies go out as plain text.
    if (!reply.isError()) markup_ = reply.value().contains("body-markup");
    capabilitiesPending_ = false;
    sendWaiting();
  });
}

void DesktopNotifier::callStarted(const std::string& sourceLabel) { post(callStartedContent(sourceLabel)); }

void DesktopNotifier::saved(const std::string& title, const std::string& minutes,
                            const std::filesystem::path& file) {
  post(savedContent(title, minutes, file));
}

void DesktopNotifier::savedToPindrel(const std::string& title,
                                     const std::optional<platform::Url>& meetingURL) {
  post(savedToPindrelContent(title, meetingURL));
}

void DesktopNotifier::micSilent() { post(micSilentContent()); }

// Makes this the current post of its identifier. Say the server showed it as 7: replaces becomes
// 7, serverId returns to 0 and the mapping of 7 goes, so a late signal for the old notification
// cannot touch the new entry. A first post finds a fresh entry with serverId 0, and replaces 0
// asks for a new notification.
void DesktopNotifier::post(const NotificationContent& content) {
  Shown& entry = shown_[content.identifier];
  const uint replaces = entry.serverId;
  entry.post = ++posts_;
  entry.serverId = 0;
  entry.userInfo = content.userInfo;
  if (replaces != 0) identifiers_.erase(replaces);
  if (capabilitiesPending_) {
    waiting_.push_back({content, replaces, entry.post});
    return;
  }
  send(content, replaces, entry.post);
}

void DesktopNotifier::sendWaiting() {
  std::vector<Waiting> waiting;
  waiting.swap(waiting_);
  for (const Waiting& w : waiting) {
    const auto it = shown_.find(w.content.identifier);
    // Only the newest waiting post of an identifier is sent. If 7 was shown and posts 4 and 5 both
    // waited, 4 carries replaces 7 and 5 carries 0: 4 is dropped and 7 closed, then 5 goes out as
    // a new notification.
    if (it != shown_.end() && it->second.post == w.post) {
      send(w.content, w.replaces, w.post);
    } else if (w.replaces != 0 && identifiers_.count(w.replaces) == 0) {
      close(w.replaces);  // removed or replaced again while waiting: the older one goes too
    }
  }
}

// D-Bus derives the call's signature from the C++ types, so the order of the arguments and their
// types must stay: replaces unsigned, the timeout a plain int. The timeout of -1 leaves the expiry
// to the server.
void DesktopNotifier::send(const NotificationContent& content, uint replaces, std::uint64_t post) {
  // The list alternates key and label, so entries must be added in pairs.
  QStringList actions{kDefaultAction, text(platform::localized("Open"))};
  for (const auto& [key, label] : content.actions) actions << text(key) << text(label);
  QVariantMap hints{{"desktop-entry", kDesktopEntry}};
  QDBusMessage notify = call("Notify");
  notify << text(platform::localized("Pindrel Recorder")) << replaces << QString(kDesktopEntry)
         << text(content.title) << text(markup_ ? escapeMarkup(content.body) : content.body)
         << actions << hints << -1;
  // The identifier and post number are copied, since the content may be gone when the answer
  // comes.
  auto* reply = new NotifyReply(
      [this, identifier = content.identifier, post](uint id) { shownAs(identifier, post, id); },
      [this](const QDBusError& error) {
        log_.write("Notification failed: " + recording::Log::quoted(error.message().toStdString()));
      },
      this);
  // False means the call was not queued and no answer will come, so the refusal is delivered by
  // hand, which logs it and frees the reply.
  if (!bus_.callWithCallback(notify, reply, SLOT(answered(uint)), SLOT(refused(QDBusError)))) {
    reply->refused(bus_.lastError());
  }
}

// Two quick posts of one identifier can both leave with replaces 0. If the server answers 7 to
// post 1 and 8 to post 2, the entry already holds post 2, so 7 is closed and 8 recorded. An id
// that a current notification holds is left open.
void DesktopNotifier::shownAs(const std::string& identifier, std::uint64_t post, uint serverId) {
  const auto it = shown_.find(identifier);
  if (it == shown_.end() || it->second.post != post) {
    // Removed, or replaced by a later post, while the server was still answering.
    if (identifiers_.count(serverId) == 0) close(serverId);
    return;
  }
  it->second.serverId = serverId;
  identifiers_[serverId] = identifier;
}

void DesktopNotifier::removeDelivered(const std::string& identifier) {
  const auto it = shown_.find(identifier);
  if (it == shown_.end()) return;
  const uint id = it->second.serverId;
  shown_.erase(it);
  // With id 0 there is nothing to close yet: erasing the entry makes sendWaiting() drop the post,
  // or shownAs() close it once the answer comes.
  if (id != 0) {
    identifiers_.erase(id);
    close(id);
  }
}

void DesktopNotifier::close(uint serverId) {
  QDBusMessage closing = call("CloseNotification");
  closing << serverId;
  bus_.asyncCall(closing);
}

// Includes posts still waiting or unanswered, in identifier order.
std::vector<std::string> DesktopNotifier::shown() const {
  std::vector<std::string> ids;
  for (const auto& [identifier, entry] : shown_) ids.push_back(identifier);
  return ids;
}

void DesktopNotifier::onActionInvoked(uint id, const QString& actionKey) {
  const auto it = identifiers_.find(id);
  if (it == identifiers_.end()) return;  // another application's, or one we no longer show
  const auto shown = shown_.find(it->second);
  const UserInfo info = shown == shown_.end() ? UserInfo{} : shown->second.userInfo;
  // The route is worked out now, because a close signal may erase the user info before the timer
  // fires.
  const ResponseRoute routed = routeResponse(actionKey.toStdString(), info);
  // Routed after the signal returns, on the main loop, as the model expects of the answers.
  QTimer::singleShot(0, this, [this, routed] { route(routed); });
}

void DesktopNotifier::route(const ResponseRoute& routed) {
  switch (routed.kind) {
    case ResponseRoute::Kind::dontRecord:
      log_.write("Notification: user pressed Don't record");
      if (onDontRecord) onDontRecord();
      break;
    case ResponseRoute::Kind::showRecording:
      if (onShowRecording) onShowRecording(std::filesystem::path(routed.value));
      break;
    case ResponseRoute::Kind::openAddress:
      // An address that does not parse is ignored.
      if (auto url = platform::Url::parse(routed.value)) workspace_.open(*url);
      break;
    case ResponseRoute::Kind::open:
      if (onOpen) onOpen();
      break;
    case ResponseRoute::Kind::nothing: break;
  }
}

void DesktopNotifier::onClosed(uint id, uint) {
  const auto it = identifiers_.find(id);
  if (it == identifiers_.end()) return;
  const auto shown = shown_.find(it->second);
  // The entry goes first, since its key is read through the iterator erased next.
  if (shown != shown_.end() && shown->second.serverId == id) shown_.erase(shown);
  identifiers_.erase(it);
}

}  // namespace pindrel::shell
