/*
 * Puts up the tray item without the rest of the application, with an empty menu and a callback
 * that does nothing. After two seconds a timer inside Qt's event loop prints the primary screen's
 * rectangle and what the item reports of its icon and hidden state. The same timer then ends the
 * loop, so the mode returns 0.
 */
#include <QApplication>
#include <QDBusConnection>
#include <QScreen>
#include <QTimer>
#include <cstdio>

#include "platform/runtime/clock.h"
#include "shell/modes/modes.h"
#include "shell/status_item.h"
#include "ui/qt_main_loop.h"

namespace pindrel::shell {
namespace {

constexpr int kReportAfterMs = 2000;

std::string rectangle(const QRect& r) {
  return "(" + std::to_string(r.x()) + ", " + std::to_string(r.y()) + ", " + std::to_string(r.width()) + ", " +
         std::to_string(r.height()) + ")";
}

}  // namespace

int runIconTest(const ModeChoice&) {
  // QApplication keeps references to argc and argv, which must stay valid as long as it exists;
  // static storage outlasts it.
  static int argc = 1;
  static char name[] = "pindrel-recorder";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  ui::QtMainLoop loop(platform::systemClock());
  StatusItemController status(QDBusConnection::sessionBus(), loop, [] { return ui::MenuEntries{}; }, [] {});
  QTimer::singleShot(kReportAfterMs, [&] {
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Linux screens have no camera housing: both notch areas are "none".
    const std::string frame = screen ? rectangle(screen->geometry()) : "none";
    std::printf("icontest: screen %s, notch left none, right none\n", frame.c_str());
    std::printf("icontest: icon window %s, hidden=%s\n", status.iconFrame().c_str(),
                status.isHidden() ? "true" : "false");
    std::fflush(stdout);
    QApplication::exit(0);
  });
  return QApplication::exec();
}

}  // namespace pindrel::shell
