#include "shell/process.h"

#include <string>
#include <vector>

#include "service/account.h"
#include "shell/mode_choice.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {

int runProcess(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  // The log lets its last lines out as it goes, with the mode's services.
  return runMode(chooseMode(arguments, service::Account::testMode()), arguments);
}

}  // namespace pindrel::shell
