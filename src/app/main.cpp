// The process entry: one diagnostic mode, or the menu-bar application.

#include <cstdlib>
#include <string>
#include <vector>

#include "shell/mode_choice.h"
#include "shell/modes/modes.h"

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  const bool accountTestMode = std::getenv("PINDREL_ACCOUNT_TEST") != nullptr;
  return pindrel::shell::runMode(pindrel::shell::chooseMode(arguments, accountTestMode));
}
