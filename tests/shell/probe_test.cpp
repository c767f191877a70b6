/*
 * Checks on hand-made lists, with no audio server, how probeLines turns processes and input
 * devices into text: a tab-separated line per active process in the given order, then a single
 * line of inputs.
 */
#include "shell/modes/probe.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using recording::AudioProcess;
using recording::InputDevice;

TEST(ProbeTest, ListsActiveProcessesWithTheirCallAppThenTheInputs) {
  // Pid 11 sets neither usesMic nor playsAudio and so gets no line; one flag is enough, as pids 10
  // and 12 show.
  const std::vector<AudioProcess> processes = {
      {.objectID = 1, .pid = 10, .bundleID = "com.google.Chrome", .playsAudio = true},
      {.objectID = 2, .pid = 11, .bundleID = "idle.tool"},
      {.objectID = 3, .pid = 12, .bundleID = "pw-cat", .usesMic = true},
      {.objectID = 4, .pid = 13, .bundleID = "com.apple.WebKit.GPU", .usesMic = true,
       .playsAudio = true},
  };
  const std::vector<InputDevice> devices = {{5, "a", "Desk Mic"}, {6, "b", "Headset"}};
  EXPECT_EQ(probeLines(processes, devices),
            (std::vector<std::string>{
                "pid 10\tcom.google.Chrome\tmic=false\tsound=true\tcall app: Google Chrome",
                "pid 12\tpw-cat\tmic=true\tsound=false\tcall app: -",
                "pid 13\tcom.apple.WebKit.GPU\tmic=true\tsound=true\tcall app: Safari",
                "inputs: Desk Mic, Headset",
            }));
  // The inputs line is kept even when there is nothing to list.
  EXPECT_EQ(probeLines({}, {}), (std::vector<std::string>{"inputs: "}));
}

}  // namespace
}  // namespace pindrel::shell
