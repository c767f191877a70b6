// The process entry: one diagnostic mode, or the menu-bar application.

#include <string>
#include <vector>

#include "common/log.h"
#include "service/account.h"
#include "shell/mode_choice.h"
#include "shell/modes/modes.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const int status = pindrel::shell::runMode(
      pindrel::shell::chooseMode(arguments, pindrel::service::Account::testMode()));
  // The log writes on a queue of its own: let its last lines out before the process ends.
  pindrel::recording::Log::flushShared();
  return status;
}
