/*
 * Puts up a small window, asks the file manager to show the given path, and prints the front
 * application before and after. The work runs in two timers inside Qt's event loop, the second
 * started by the first, and the second ends the loop with status 0.
 */
#include <QApplication>
#include <QTimer>
#include <QWidget>
#include <cstdio>

#include "platform/desktop/file_manager.h"
#include "shell/front_app.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {
namespace {

constexpr int kBeforeMs = 1000;
constexpr int kAfterMs = 1500;

void print(const char* when) {
  std::printf("revealtest: %s \u2014 front app %s\n", when, frontApplication().c_str());
  std::fflush(stdout);
}

}  // namespace

int runRevealTest(const ModeChoice& choice) {
  if (choice.arguments.empty()) return notAvailable(flagOf(choice.mode));
  static int argc = 1;
  static char name[] = "pindrel-recorder";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  QWidget window;
  window.setWindowTitle("Pindrel Recorder reveal test");
  window.setGeometry(200, 200, 300, 200);
  window.show();
  window.raise();
  window.activateWindow();
  platform::DesktopFileManager fileManager;
  const std::filesystem::path path = choice.arguments[0];
  QTimer::singleShot(kBeforeMs, [&] {
    print("before");
    // A path that does not exist goes to the file manager as it is.
    fileManager.showItem(path, std::string(), nullptr);
    // Counted from the request, so the second line comes about 2.5 seconds after the loop begins:
    // 1000 ms, then 1500 ms.
    QTimer::singleShot(kAfterMs, [] {
      print("after");
      QApplication::exit(0);
    });
  });
  return QApplication::exec();
}

}  // namespace pindrel::shell
