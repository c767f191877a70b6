// The audio queries on a private audio server: a client started from an executable named like a
// known call application is that application's process.

#include <gtest/gtest.h>

#include <algorithm>

#include "recording/audio_queries.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

using testing::PulseServer;

TEST(AudioQueriesIntegrationTest, ClientsAreKnownByTheirExecutableAndFoundForTheirApplication) {
  testing::TempHome home;
  PulseServer server;
  const pid_t slack = server.playTone("slack", 440, 0.2);
  const pid_t other = server.playTone("tone-tool", 440, 0.2);
  auto hw = platform::audio_hw::makePulseAudioHardware();
  const AudioQueries queries(*hw);

  // The wait refills this list on each try and leaves its last snapshot here, so the lookups by
  // pid below all read the same list.
  std::vector<AudioProcess> processes;
  ASSERT_TRUE(PulseServer::waitFor([&] {
    processes = queries.processes();
    return processes.size() >= 2;
  }));
  // Gives the end iterator for a pid that is not listed, so the two ASSERT_NE checks have to come
  // before the first dereference.
  const auto find = [&](pid_t pid) {
    return std::find_if(processes.begin(), processes.end(),
                        [pid](const AudioProcess& p) { return p.pid == pid; });
  };
  ASSERT_NE(find(slack), processes.end());
  ASSERT_NE(find(other), processes.end());
  EXPECT_EQ(find(slack)->bundleID, "com.tinyspeck.slackmacgap");
  EXPECT_TRUE(find(slack)->playsAudio);
  EXPECT_FALSE(find(slack)->usesMic);
  EXPECT_EQ(find(other)->bundleID, "tone-tool");
  // Looking up by application and looking up by pid must both lead to the object ID that the
  // process list gave.
  EXPECT_EQ(queries.processObjects(*common::CallApp::byKey("slack")),
            (std::vector<ObjectID>{find(slack)->objectID}));
  EXPECT_EQ(queries.processObject(slack), find(slack)->objectID);
  EXPECT_EQ(queries.processObject(::getpid()), std::nullopt);  // this process plays nothing

  EXPECT_EQ(queries.defaultOutputDeviceUID(), PulseServer::kDefaultSink);
  EXPECT_TRUE(queries.inputDevices().empty());  // the sink's monitor is no microphone
  EXPECT_EQ(queries.defaultInputDeviceID(), std::nullopt);
  // The source must exist before it is named the default. The new default is then polled for, as
  // it need not be visible at once.
  server.addSineSource("desk_mic", 300);
  server.setDefaultSource("desk_mic");
  ASSERT_TRUE(PulseServer::waitFor([&] { return queries.defaultInputDeviceID().has_value(); }));
  EXPECT_EQ(queries.deviceID("desk_mic"), queries.defaultInputDeviceID());
}

TEST(AudioQueriesIntegrationTest, ASandboxedClientIsKnownByItsPortalApplicationId) {
  testing::TempHome home;
  PulseServer server;
  // The executable alone would give "tone-tool", as in the test above, so a Zoom answer can come
  // only from the property passed in the client's environment. The property says us.zoom.Zoom, and
  // the queries must report it as us.zoom.xos, the same ID that a Zoom executable gets.
  const pid_t pid = server.playTone("tone-tool", 440, 0.2, "", std::chrono::milliseconds(0),
                                    {{"PULSE_PROP", "pipewire.access.portal.app_id=us.zoom.Zoom"}});
  auto hw = platform::audio_hw::makePulseAudioHardware();
  const AudioQueries queries(*hw);
  std::vector<AudioProcess> processes;
  ASSERT_TRUE(PulseServer::waitFor([&] {
    processes = queries.processes();
    return !processes.empty();
  }));
  EXPECT_EQ(processes[0].pid, pid);
  EXPECT_EQ(processes[0].bundleID, "us.zoom.xos");
}

}  // namespace
}  // namespace pindrel::recording
