/*
 * Makes the process's Qt application on demand and runs its event loop in short nested loops while
 * a test waits.
 */
#include "support/qt/qt_app.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>

namespace pindrel::testing {

QApplication& qtApp() {
  static QApplication* app = [] {
    // Qt reads the platform when the application is constructed, so this must come first.
    if (std::getenv("DISPLAY") == nullptr) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // QApplication keeps references to argc and argv, so they must outlive it.
    static int argc = 1;
    static char name[] = "pindrel-tests";
    static char* argv[] = {name, nullptr};
    return new QApplication(argc, argv);
  }();
  return *app;
}

bool spinUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  qtApp();
  QElapsedTimer elapsed;
  elapsed.start();
  while (!done()) {
    if (elapsed.elapsed() >= limit.count()) return done();
    // Each round handles events for about 5 ms before done() is asked again.
    QEventLoop loop;
    QTimer::singleShot(5, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void spinFor(std::chrono::milliseconds span) {
  qtApp();
  QEventLoop loop;
  QTimer::singleShot(static_cast<int>(span.count()), &loop, &QEventLoop::quit);
  loop.exec();
}

}  // namespace pindrel::testing
