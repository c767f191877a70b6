#pragma once
// The model's notifier over the desktop's notification server (org.freedesktop.Notifications).
//
// A post replaces the notification of the same identifier that is still shown, so at most one
// of each is visible. The server's ids are kept with our identifiers and user info until the
// server reports the notification closed. Answers arrive as the server's signals on the main
// thread; each is routed on the main loop after the signal returns, as the model expects.
// "Allowed" means the server is there: the log says which at set-up.
//
// Main thread only.

#include <QDBusConnection>
#include <QDBusError>
#include <QObject>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "model/notifier.h"
#include "shell/notification_rules.h"

namespace pindrel::platform {
class Workspace;
}
namespace pindrel::recording {
class Log;
}

namespace pindrel::shell {

// Takes the server's answer to one Notify, then goes. Qt hands a call's reply to a receiver named
// with the call in the order the bus brought it, so the id is known before any signal the server
// sent after answering. A pending-call watcher is not enough: one made after the reply was already
// in is told a turn of the main loop later, and a button the user pressed on that notification in
// between was taken for another application's and lost.
class NotifyReply final : public QObject {
  Q_OBJECT

 public:
  NotifyReply(std::function<void(uint id)> shown, std::function<void(const QDBusError&)> failed,
              QObject* parent);

 public slots:
  void answered(uint id);
  void refused(const QDBusError& error);

 private:
  std::function<void(uint)> shown_;
  std::function<void(const QDBusError&)> failed_;
};

class DesktopNotifier final : public QObject, public model::Notifier {
  Q_OBJECT

 public:
  DesktopNotifier(QDBusConnection bus, recording::Log& log, platform::Workspace& workspace);
  ~DesktopNotifier() override;

  // Asks the server who it is and what it shows; logs "Notifications: allowed" or
  // "Notifications: not allowed (…)". Posts go out either way.
  void setup();

  void callStarted(const std::string& sourceLabel) override;
  void saved(const std::string& title, const std::string& minutes,
             const std::filesystem::path& file) override;
  void savedToPindrel(const std::string& title,
                      const std::optional<platform::Url>& meetingURL) override;
  void micSilent() override;
  void removeDelivered(const std::string& identifier) override;

  // The identifiers shown now, for tests and the log.
  std::vector<std::string> shown() const;

 private slots:
  void onActionInvoked(uint id, const QString& actionKey);
  void onClosed(uint id, uint reason);

 private:
  struct Shown {
    std::uint64_t post = 0;  // which post of this identifier it is
    uint serverId = 0;       // 0 while the server has not answered
    UserInfo userInfo;
  };
  // A notification waiting for the server's capabilities, as it was when posted.
  struct Waiting {
    NotificationContent content;
    uint replaces = 0;
    std::uint64_t post = 0;
  };
  void post(const NotificationContent& content);
  void send(const NotificationContent& content, uint replaces, std::uint64_t post);
  void shownAs(const std::string& identifier, std::uint64_t post, uint serverId);
  void sendWaiting();
  void route(const ResponseRoute& route);
  void close(uint serverId);

  QDBusConnection bus_;
  recording::Log& log_;
  platform::Workspace& workspace_;
  bool markup_ = false;
  // Until the server says whether it reads body markup, posts wait: a body sent unescaped to a
  // server that reads markup loses whatever looks like a tag.
  bool capabilitiesPending_ = false;
  std::vector<Waiting> waiting_;
  std::uint64_t posts_ = 0;
  std::map<std::string, Shown> shown_;      // by our identifier
  std::map<uint, std::string> identifiers_;  // server id -> our identifier
};

}  // namespace pindrel::shell
