#include "shell/modes/modes.h"

namespace pindrel::shell {

int runApplication(const ModeChoice&) {
  return notAvailable("pindrel-recorder: the menu-bar application");
}

}  // namespace pindrel::shell
