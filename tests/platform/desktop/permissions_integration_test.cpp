// The microphone permission read from a private audio server.

#include <gtest/gtest.h>

#include <chrono>

#include "platform/desktop/permissions.h"
#include "support/pulse_server.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

using namespace std::chrono_literals;
using Microphone = Permissions::Microphone;
using testing::PulseServer;

TEST(PulsePermissionsTest, TheMicrophoneIsAllowedOnlyWhenTheServerListsAnInput) {
  PulseServer server;
  // The default null sink's monitor records what plays: it is no microphone.
  EXPECT_EQ(pulseMicrophoneStatus(3000ms), Microphone::notDetermined);

  const auto module = server.addSineSource("pindrel_test_mic", 440);
  EXPECT_EQ(pulseMicrophoneStatus(3000ms), Microphone::authorized);
  auto permissions = makePulsePermissions([] { return true; }, 3000ms);
  bool answered = false;
  bool granted = false;
  permissions->requestMicrophone([&](bool g) {
    answered = true;
    granted = g;
  });
  EXPECT_TRUE(answered);
  EXPECT_TRUE(granted);
  // The check leaves no stream behind on the server.
  EXPECT_EQ(server.pactl({"list", "short", "source-outputs"}), "");

  server.unloadModule(module);
  EXPECT_EQ(pulseMicrophoneStatus(3000ms), Microphone::notDetermined);
}

TEST(PulsePermissionsTest, NoServerIsNotARefusal) {
  testing::ScopedEnv env("PULSE_SERVER", "unix:/nonexistent/pindrel-no-server");
  EXPECT_EQ(pulseMicrophoneStatus(1000ms), Microphone::notDetermined);
}

TEST(PulsePermissionsTest, ScreenAccessIsTheScreenLayersAnswer) {
  for (const bool allowed : {false, true}) {
    auto permissions = makePulsePermissions([allowed] { return allowed; });
    EXPECT_EQ(permissions->screenAccess(), allowed);
    EXPECT_EQ(permissions->requestScreenAccess(), allowed);
  }
}

}  // namespace
}  // namespace pindrel::platform
