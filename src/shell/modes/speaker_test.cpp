#include "shell/modes/modes.h"

namespace pindrel::shell {

int runSpeakerTest(const ModeChoice& choice) { return notAvailable(flagOf(choice.mode)); }

}  // namespace pindrel::shell
