#include "shell/modes/modes.h"

namespace pindrel::shell {

int runRevealTest(const ModeChoice& choice) { return notAvailable(flagOf(choice.mode)); }

}  // namespace pindrel::shell
