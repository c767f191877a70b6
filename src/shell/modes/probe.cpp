/*
 * Takes one reading of the system's audio processes and inputs and prints it as text. runProbe
 * does the querying and printing; probeLines only turns the two lists into lines, so it needs no
 * audio hardware.
 */
#include "shell/modes/probe.h"

#include <cstdio>

#include "common/call_app.h"
#include "platform/audio/audio_hw.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {
namespace {

const char* boolText(bool value) { return value ? "true" : "false"; }

}  // namespace

std::vector<std::string> probeLines(const std::vector<recording::AudioProcess>& processes,
                                    const std::vector<recording::InputDevice>& devices) {
  std::vector<std::string> lines;
  for (const auto& process : processes) {
    if (!process.usesMic && !process.playsAudio) continue;
    const auto owner = common::CallApp::owner(process.bundleID);
    // Tabs separate the fields; a process whose bundle ID has no known owner gets a dash.
    lines.push_back("pid " + std::to_string(process.pid) + "\t" + process.bundleID + "\tmic=" +
                    boolText(process.usesMic) + "\tsound=" + boolText(process.playsAudio) +
                    "\tcall app: " + (owner ? owner->name : "-"));
  }
  // Built even when there are no devices, so the result always ends with this line and is never
  // empty.
  std::string inputs = "inputs: ";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    if (i > 0) inputs += ", ";
    inputs += devices[i].name;
  }
  lines.push_back(std::move(inputs));
  return lines;
}

int runProbe(const ModeChoice&) {
  const recording::AudioQueries queries(platform::audio_hw::systemAudioHardware());
  for (const auto& line : probeLines(queries.processes(), queries.inputDevices())) {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace pindrel::shell
