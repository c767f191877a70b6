#include <QApplication>
#include <cstdio>
#include <cstdlib>

#include "common/pindrel_host.h"
#include "panel/snapshots.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {

int runSnapshot(const ModeChoice& choice) {
  // No display is needed: Qt's offscreen platform unless another one was asked for.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  static int argc = 1;
  static char name[] = "pindrel-recorder";
  static char* argv[] = {name, nullptr};
  QApplication qt(argc, argv);
  const std::string folder = choice.arguments.empty() ? std::string(".") : choice.arguments.front();
  // The done scenes' meeting page: the fallback base address's page of meeting "1".
  const std::string page = common::trimSlashes(common::PindrelHost::builtIn()[2]) + "/meetings/1";
  panel::writeSnapshots(folder, page);
  std::printf("snapshots in %s\n", folder.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace pindrel::shell
