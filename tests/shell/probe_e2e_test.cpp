// The process probe, run as a user would, against a private audio server.

#include <gtest/gtest.h>

#include "support/pulse_server.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

using testing::PulseServer;
using testing::runProcess;

TEST(ProbeE2ETest, NamesTheCallApplicationOfAPlayingClientAndListsTheInputs) {
  testing::TempHome home;
  PulseServer server;
  server.addSineSource("desk_mic", 440);
  // The client's name decides the outcome: "zoom" is reported as us.zoom.xos with a call app,
  // while "tone-tool" keeps its name and gets a dash.
  const pid_t zoom = server.playTone("zoom", 440, 0.3);
  const pid_t other = server.playTone("tone-tool", 880, 0.3);

  const auto result = runProcess(PINDREL_RECORDER_PATH, {"--probe"}, server.clientEnvironment());
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // Each client is searched for as a full line up to its newline, so the test does not depend on
  // the order of the two.
  EXPECT_NE(result.out.find("pid " + std::to_string(zoom) +
                            "\tus.zoom.xos\tmic=false\tsound=true\tcall app: Zoom\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("pid " + std::to_string(other) +
                            "\ttone-tool\tmic=false\tsound=true\tcall app: -\n"),
            std::string::npos)
      << result.out;
  // The sink's monitor is no input; the sine source is, by its description.
  EXPECT_TRUE(result.out.ends_with("\ninputs: Sine source at 440 Hz\n")) << result.out;
}

TEST(ProbeE2ETest, WithoutAnAudioServerListsNothingAndEndsNormally) {
  testing::TempHome home;
  // The address names a socket path inside the temporary home where this test starts no server, so
  // the probe finds none there instead of reaching one the machine may run.
  const auto result = runProcess(PINDREL_RECORDER_PATH, {"--probe"},
                                 {{"PULSE_SERVER", "unix:" + home.root().string() + "/none"}});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "inputs: \n");
}

}  // namespace
}  // namespace pindrel
