/*
 * Sets up Qt and runs the application until it ends.
 */
#include <QApplication>

#include "shell/application.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {

int runApplication(const ModeChoice&, const std::vector<std::string>& argv) {
  // Qt keeps argc and argv for the application's life.
  static std::vector<std::string> arguments;
  arguments = argv;
  // The pointers lead into the strings of `arguments`, which must not change from here on.
  static std::vector<char*> pointers;
  for (auto& argument : arguments) pointers.push_back(argument.data());
  // argv ends with a null pointer that argc does not count.
  pointers.push_back(nullptr);
  static int argc = static_cast<int>(arguments.size());
  QApplication qt(argc, pointers.data());
  QApplication::setApplicationName("Pindrel Recorder");
  QApplication::setDesktopFileName("pindrel-recorder");
  Application application(argv);
  return application.run();
}

}  // namespace pindrel::shell
