/*
 * Sends the chosen mode to its function and passes that function's exit status back; only the
 * application mode also gets the argument list.
 */
#include <cstdio>

#include "shell/modes/modes.h"

namespace pindrel::shell {

int notAvailable(std::string_view what) {
  // A string_view need not end in a null character, so its length is given as the precision.
  std::fprintf(stderr, "%.*s: not available in this build\n", static_cast<int>(what.size()),
               what.data());
  return 2;
}

int runMode(const ModeChoice& choice, const std::vector<std::string>& argv) {
  switch (choice.mode) {
    case Mode::application: return runApplication(choice, argv);
    case Mode::snapshot: return runSnapshot(choice);
    case Mode::accountTest: return runAccountTest(choice);
    case Mode::speakerTest: return runSpeakerTest(choice);
    case Mode::hostTest: return runHostTest(choice);
    case Mode::iconTest: return runIconTest(choice);
    case Mode::detectTest: return runDetectTest(choice);
    case Mode::revealTest: return runRevealTest(choice);
    case Mode::echoTest: return runEchoTest(choice);
    case Mode::micTest: return runMicTest(choice);
    case Mode::probe: return runProbe(choice);
  }
  // Reached only by a value outside the enumerators listed above; it ends with 2, as notAvailable
  // does.
  return 2;
}

}  // namespace pindrel::shell
