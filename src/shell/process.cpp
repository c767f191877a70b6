#include "shell/process.h"

#include <string>
#include <vector>

#include "common/log.h"
#include "service/account.h"
#include "shell/mode_choice.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {

int runProcess(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const int status = runMode(chooseMode(arguments, service::Account::testMode()), arguments);
  // The log writes on a queue of its own: let its last lines out before the process ends.
  recording::Log::flushShared();
  return status;
}

}  // namespace pindrel::shell
