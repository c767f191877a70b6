#pragma once
// The process probe's report: the audio processes that record or play, each with the known call
// application that owns it, then the input devices.

#include <string>
#include <vector>

#include "recording/audio_queries.h"

namespace pindrel::shell {

// One line per process that uses the microphone or plays sound, then the "inputs: " line.
std::vector<std::string> probeLines(const std::vector<recording::AudioProcess>& processes,
                                    const std::vector<recording::InputDevice>& devices);

}  // namespace pindrel::shell
