// The process entry: one diagnostic mode, or the menu-bar application.

#include <string>
#include <vector>

#include "service/account.h"
#include "shell/mode_choice.h"
#include "shell/modes/modes.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  return pindrel::shell::runMode(
      pindrel::shell::chooseMode(arguments, pindrel::service::Account::testMode()));
}
