// The process entry: one diagnostic mode, or the menu-bar application.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "recording/log.h"
#include "shell/mode_choice.h"

namespace {

int notAvailable(std::string_view what) {
  std::fprintf(stderr, "%.*s: not available in this build\n", static_cast<int>(what.size()),
               what.data());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  const bool accountTestMode = std::getenv("PINDREL_ACCOUNT_TEST") != nullptr;
  const auto choice = pindrel::shell::chooseMode(arguments, accountTestMode);

  switch (choice.mode) {
    case pindrel::shell::Mode::application:
      return notAvailable("pindrel-recorder: the menu-bar application");
    case pindrel::shell::Mode::snapshot:
    case pindrel::shell::Mode::accountTest:
    case pindrel::shell::Mode::speakerTest:
    case pindrel::shell::Mode::hostTest:
    case pindrel::shell::Mode::iconTest:
    case pindrel::shell::Mode::detectTest:
    case pindrel::shell::Mode::revealTest:
    case pindrel::shell::Mode::echoTest:
    case pindrel::shell::Mode::micTest:
    case pindrel::shell::Mode::probe:
      return notAvailable(pindrel::shell::flagOf(choice.mode));
  }
  return 0;
}
