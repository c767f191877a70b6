#pragma once
// What the whole application's end-to-end tests share: the built program started as a user
// starts it, its log, the tray menu opened and chosen from as a tray host does (dbusmenu over
// the private session bus), the program's windows found on the X server, real clicks at places
// on the screen (XTest, through xdotool) and screenshots kept for a look.
//
// Needs a TempHome and a DesktopSession first; main thread of the test only.

#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QRect>
#include <QScreen>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/runtime/child_process.h"
#include "shell/tray/dbus_types.h"
#include "support/qt/desktop_session.h"
#include "support/qt/qt_app.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel::testing {

using namespace std::chrono_literals;

class RunningApp {
 public:
  RunningApp(const TempHome& home, DesktopSession& session) : home_(home), session_(session) {
    shell::tray::registerTrayTypes();
  }

  // Starts `program` with `args`; true once its tray item is on the host.
  bool start(const std::string& program, const std::vector<std::string>& args = {}) {
    process_ = platform::ChildProcess::start(program, args, platform::ChildProcess::Output::discarded);
    return process_ && spinUntil([&] { return !session_.trayItems().isEmpty(); }, 30s);
  }
  platform::ChildProcess& process() { return *process_; }
  // Whether the started process has ended with status 0 within `limit`.
  bool endedWell(std::chrono::milliseconds limit) {
    if (!process_ || !process_->waitFor(limit) || !process_->waitStatus()) return false;
    return WIFEXITED(*process_->waitStatus()) && WEXITSTATUS(*process_->waitStatus()) == 0;
  }

  std::string log() const { return readFile(home_.stateHome() / "Pindrel Recorder" / "recorder.log"); }
  bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 30s) const {
    return spinUntil([&] { return log().find(text) != std::string::npos; }, limit);
  }

  // Opens the tray item's menu and chooses the entry whose label starts with `label`; false when
  // there is no such entry.
  bool chooseFromTrayMenu(const std::string& label) {
    const QStringList items = session_.trayItems();
    if (items.isEmpty()) return false;
    const QString service = items.first().section('/', 0, 0);
    const auto call = [&](const char* method, const QVariantList& args) {
      QDBusMessage message = QDBusMessage::createMethodCall(service, "/MenuBar", "com.canonical.dbusmenu", method);
      message.setArguments(args);
      return session_.bus().call(message, QDBus::Block, 5000);
    };
    call("AboutToShow", {0});
    const QDBusMessage reply = call("GetLayout", {0, -1, QStringList()});
    if (reply.type() != QDBusMessage::ReplyMessage) return false;
    const auto layout = qdbus_cast<shell::tray::MenuLayout>(reply.arguments().value(1).value<QDBusArgument>());
    const auto id = findEntry(layout, QString::fromStdString(label));
    if (!id) return false;
    call("Event", {*id, QString("clicked"), QVariant::fromValue(QDBusVariant(0)), 0u});
    return true;
  }

 private:
  static std::optional<int> findEntry(const shell::tray::MenuLayout& node, const QString& label) {
    for (const auto& child : node.children) {
      if (child.properties.value("label").toString().remove('_').startsWith(label)) return child.id;
      if (auto inner = findEntry(child, label)) return inner;
    }
    return std::nullopt;
  }

  const TempHome& home_;
  DesktopSession& session_;
  std::optional<platform::ChildProcess> process_;
};

// The X server's windows and input, as a user meets them.
struct Screen {
  // The visible windows named `title` with the given size, on the screen.
  static std::vector<QRect> windows(const std::string& title, QSize size) {
    const auto found = runProcess("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"});
    std::vector<QRect> places;
    std::istringstream ids(found.out);
    for (std::string id; ids >> id;) {
      const auto shape = runProcess("/usr/bin/xdotool", {"getwindowgeometry", "--shell", id});
      int x = 0, y = 0, width = 0, height = 0;
      std::istringstream lines(shape.out);
      for (std::string line; std::getline(lines, line);) {
        const auto at = line.find('=');
        if (at == std::string::npos) continue;
        const std::string key = line.substr(0, at);
        const int value = std::atoi(line.c_str() + at + 1);
        if (key == "X") x = value;
        if (key == "Y") y = value;
        if (key == "WIDTH") width = value;
        if (key == "HEIGHT") height = value;
      }
      if (QSize(width, height) == size) places.emplace_back(x, y, width, height);
    }
    return places;
  }
  static std::optional<QRect> waitForWindow(const std::string& title, QSize size,
                                            std::chrono::milliseconds limit = 20s) {
    std::optional<QRect> place;
    spinUntil([&] {
      const auto all = windows(title, size);
      if (all.size() == 1) place = all.front();
      return place.has_value();
    }, limit);
    return place;
  }

  // A real click (XTest) with the left button at `point` on the screen.
  static void click(QPoint point) {
    runProcess("/usr/bin/xdotool", {"mousemove", "--sync", std::to_string(point.x()), std::to_string(point.y())});
    spinFor(100ms);  // the hover comes first, as with a hand on the mouse
    runProcess("/usr/bin/xdotool", {"click", "1"});
  }

  // The whole screen as it is now.
  static QImage grab() {
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->grabWindow(0).toImage() : QImage();
  }
  // Keeps `image` as `name`.png in the build's screenshots folder for a look.
  static void keep(const QImage& image, const std::string& name) {
    std::error_code error;
    std::filesystem::create_directories(PINDREL_SCREENSHOT_DIR, error);
    image.save(QString::fromStdString(std::string(PINDREL_SCREENSHOT_DIR) + "/" + name + ".png"));
  }
  // The whole screen, kept as `name`.png.
  static QImage shot(const std::string& name) {
    const QImage image = grab();
    keep(image, name);
    return image;
  }
};

}  // namespace pindrel::testing
