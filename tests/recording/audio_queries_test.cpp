/*
 * Checks how raw audio hardware reads become lists of processes and input devices, default devices
 * and per-application lookups. Each test fills a simulated hardware and, where names matter, a
 * made-up process folder, then compares what the queries answer. The queries read the simulation
 * anew on later calls, so a test can change a device or make a read fail between two questions. A
 * failed read must show up as an empty list, an absent value, a false flag or a fallback name.
 */
#include "recording/audio_queries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/audio/audio_hw_sim.h"
#include "support/temp_home.h"

namespace pindrel::recording {
namespace {

namespace fs = std::filesystem;
using platform::audio_hw::kTransportAggregate;
using platform::audio_hw::kTransportUSB;
using platform::audio_hw::Property;
using platform::audio_hw::SimulatedAudioHardware;

class AudioQueriesTest : public ::testing::Test {
 protected:
  AudioQueriesTest() { fs::create_directories(proc_); }

  // Builds the part of a process folder that identification needs: a link named "exe" in a folder
  // named after the pid. The target need not exist, because a symbolic link may dangle. Use each
  // pid once per test, since creating the same link again throws.
  void fakeExecutable(int pid, const std::string& target) {
    fs::create_directories(proc_ / std::to_string(pid));
    fs::create_symlink(target, proc_ / std::to_string(pid) / "exe");
  }

  // Members are built in this order and depend on it: the folder path comes from home_, identity_
  // takes that path, and queries takes both hw and identity_. The folder itself is made only
  // afterwards, in the constructor body.
  testing::TempHome home_;
  fs::path proc_ = home_.root() / "proc";
  platform::ProcessIdentity identity_{proc_};
  SimulatedAudioHardware hw;
  AudioQueries queries{hw, identity_};
};

TEST_F(AudioQueriesTest, BundleIdentifierFallsBackFromTheHardwareToTheProcess) {
  fakeExecutable(200, "/opt/zoom/zoom");
  fakeExecutable(201, "/usr/bin/paplay");
  struct Case {
    std::optional<std::int32_t> pid;
    std::optional<std::string> hardwareBundleID;
    std::int32_t expectedPid;
    const char* expectedBundleID;
  };
  const Case cases[] = {
      {200, "com.example.given", 200, "com.example.given"},  // the hardware's own answer wins
      {200, "", 200, "us.zoom.xos"},                         // empty: the executable, aliased
      {200, std::nullopt, 200, "us.zoom.xos"},               // failed read: the same
      {201, std::nullopt, 201, "paplay"},                    // a plain tool: its file name
      {202, std::nullopt, 202, "pid:202"},                   // no readable executable
      {std::nullopt, std::nullopt, -1, ""},                  // no pid either
      {std::nullopt, "org.mozilla.firefox", -1, "org.mozilla.firefox"},
  };
  // The IDs run from 10 to 16 in table order, so the check against 10 + i below also proves that
  // the list order is kept. Three entries share pid 200 and must stay separate processes.
  ObjectID id = 10;
  for (const auto& c : cases) {
    hw.addProcess({.id = id++, .pid = c.pid, .bundleID = c.hardwareBundleID});
  }
  const auto processes = queries.processes();
  ASSERT_EQ(processes.size(), std::size(cases));
  for (std::size_t i = 0; i < processes.size(); ++i) {
    EXPECT_EQ(processes[i].objectID, 10 + i);
    EXPECT_EQ(processes[i].pid, cases[i].expectedPid) << i;
    EXPECT_EQ(processes[i].bundleID, cases[i].expectedBundleID) << i;
  }
}

TEST_F(AudioQueriesTest, RunningFlagsNeedASuccessfulNonZeroRead) {
  hw.addProcess({.id = 10, .pid = 1, .bundleID = "a", .runningInput = true, .runningOutput = true});
  // Only the input flag is given here, and the output flag left unset must read as not playing.
  hw.addProcess({.id = 11, .pid = 1, .bundleID = "b", .runningInput = false});
  hw.addProcess({.id = 12, .pid = 1, .bundleID = "c", .runningInput = true, .runningOutput = true});
  // Only the input read of object 12 fails. Its output flag must still come through, so one failed
  // flag does not spoil the other or drop the process.
  hw.failRead(Property::processIsRunningInput, 1, ObjectID{12});
  const auto processes = queries.processes();
  ASSERT_EQ(processes.size(), 3u);
  EXPECT_TRUE(processes[0].usesMic && processes[0].playsAudio);
  EXPECT_FALSE(processes[1].usesMic || processes[1].playsAudio);
  EXPECT_FALSE(processes[2].usesMic);
  EXPECT_TRUE(processes[2].playsAudio);

  hw.failRead(Property::processObjectList, 1);
  EXPECT_TRUE(queries.processes().empty());
}

TEST_F(AudioQueriesTest, InputDevicesSkipOwnAggregatesOutputsAndUnnamedOnes) {
  struct Case {
    SimulatedAudioHardware::Device device;
    bool listed;
  };
  // Objects 21 and 22 are left out for different reasons: 21 has no aggregate transport type and
  // is known by its own naming, while 22 is known by its type alone. A missing UID excludes a
  // device, but a missing name does not, so the expected list is 20 and 26.
  const Case cases[] = {
      {{.id = 20, .name = "Desk Mic", .uid = "alsa_input.usb", .inputStreams = 1,
        .transportType = kTransportUSB}, true},
      {{.id = 21, .name = "Pindrel-Tap", .uid = "pindrel-tap-1", .inputStreams = 1}, false},
      {{.id = 22, .name = "Glued", .uid = "agg", .inputStreams = 1,
        .transportType = kTransportAggregate}, false},
      {{.id = 23, .name = "Speakers", .uid = "alsa_output", .outputStreams = 1}, false},
      {{.id = 24, .name = "No UID", .uid = "", .inputStreams = 1}, false},
      {{.id = 25, .name = std::nullopt, .uid = std::nullopt, .inputStreams = 1}, false},
      {{.id = 26, .name = std::nullopt, .uid = "nameless", .inputStreams = 2}, true},  // no type
  };
  for (const auto& c : cases) hw.addDevice(c.device);
  std::vector<ObjectID> listed;
  for (const auto& d : queries.inputDevices()) listed.push_back(d.id);
  std::vector<ObjectID> expected;
  for (const auto& c : cases) {
    if (c.listed) expected.push_back(c.device.id);
  }
  EXPECT_EQ(listed, expected);
  EXPECT_EQ(queries.inputDevices()[0], (InputDevice{20, "alsa_input.usb", "Desk Mic"}));
  EXPECT_EQ(queries.inputDevices()[1].name, "");

  // Looking up by UID applies the same filter as the list: a device that exists but is not a
  // usable input is not found.
  EXPECT_EQ(queries.deviceID("alsa_input.usb"), ObjectID{20});
  EXPECT_EQ(queries.deviceID("alsa_output"), std::nullopt);  // output only
  EXPECT_EQ(queries.deviceID("agg"), std::nullopt);

  // When its streams cannot be read, a device counts as having no input, even though it was found
  // a moment ago.
  hw.failRead(Property::deviceStreams, 1, ObjectID{20});
  EXPECT_EQ(queries.deviceID("alsa_input.usb"), std::nullopt);
}

TEST_F(AudioQueriesTest, DefaultDevicesAreAbsentWhenZeroFailedOrWithoutUID) {
  hw.addDevice({.id = 30, .name = "Speakers", .uid = "out", .outputStreams = 1});
  hw.addDevice({.id = 31, .name = "Blank", .uid = "", .outputStreams = 1});
  EXPECT_EQ(queries.defaultOutputDeviceUID(), std::nullopt);
  EXPECT_EQ(queries.defaultInputDeviceID(), std::nullopt);
  hw.setDefaultSystemOutputDevice(30);
  // No device 40 was added: the default input is reported by its ID alone, whereas the default
  // output needs a device with a non-empty UID.
  hw.setDefaultInputDevice(40);
  EXPECT_EQ(queries.defaultOutputDeviceUID(), "out");
  EXPECT_EQ(queries.defaultInputDeviceID(), ObjectID{40});
  hw.setDefaultSystemOutputDevice(31);
  EXPECT_EQ(queries.defaultOutputDeviceUID(), std::nullopt);
  // Going back to device 30, which answered "out" before, leaves the failed read as the only cause
  // of the absent value below.
  hw.setDefaultSystemOutputDevice(30);
  hw.failRead(Property::defaultSystemOutputDevice, 1);
  hw.failRead(Property::defaultInputDevice, 1);
  EXPECT_EQ(queries.defaultOutputDeviceUID(), std::nullopt);
  EXPECT_EQ(queries.defaultInputDeviceID(), std::nullopt);
}

TEST_F(AudioQueriesTest, ProcessObjectNeedsANonZeroTranslation) {
  hw.mapPID(500, 77);
  EXPECT_EQ(queries.processObject(500), ObjectID{77});
  // Pid 501 was never mapped, so its translation gives zero, which means no object.
  EXPECT_EQ(queries.processObject(501), std::nullopt);
  hw.failRead(Property::processObjectList, 1);
  EXPECT_EQ(queries.processObject(500), std::nullopt);
}

TEST_F(AudioQueriesTest, ProcessObjectsOfAnApplicationFollowTheOwnerRuleInListOrder) {
  hw.addProcess({.id = 10, .pid = 1, .bundleID = "com.microsoft.teams"});
  hw.addProcess({.id = 11, .pid = 2, .bundleID = "us.zoom.xos"});
  // This process plays nothing and is still expected: belonging to the application is what counts,
  // not running sound. Its ID also shows that a dotted suffix is accepted, while
  // "com.microsoft.teamsX" below shares only leading letters and is refused.
  hw.addProcess({.id = 12, .pid = 3, .bundleID = "com.microsoft.teams2.renderer",
                 .runningOutput = false});
  hw.addProcess({.id = 13, .pid = 4, .bundleID = "com.microsoft.teamsX"});
  EXPECT_EQ(queries.processObjects(*common::CallApp::byKey("teams")),
            (std::vector<ObjectID>{10, 12}));
  EXPECT_TRUE(queries.processObjects(*common::CallApp::byKey("slack")).empty());
}

}  // namespace
}  // namespace pindrel::recording
