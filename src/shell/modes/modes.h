#pragma once
// The bodies of the diagnostic modes, one file each. Each returns the process's exit status.

#include <string>
#include <string_view>
#include <vector>

#include "shell/mode_choice.h"

namespace pindrel::shell {

// Says on standard error that a mode is not in this build; returns 2.
int notAvailable(std::string_view what);

int runSnapshot(const ModeChoice& choice);
int runAccountTest(const ModeChoice& choice);
int runSpeakerTest(const ModeChoice& choice);
int runHostTest(const ModeChoice& choice);
int runIconTest(const ModeChoice& choice);
int runDetectTest(const ModeChoice& choice);
int runRevealTest(const ModeChoice& choice);
int runEchoTest(const ModeChoice& choice);
int runMicTest(const ModeChoice& choice);
int runProbe(const ModeChoice& choice);
// The tray application; `argv` is the process's argument list, the program path first.
int runApplication(const ModeChoice& choice, const std::vector<std::string>& argv);

// Runs the mode the choice names.
int runMode(const ModeChoice& choice, const std::vector<std::string>& argv);

}  // namespace pindrel::shell
