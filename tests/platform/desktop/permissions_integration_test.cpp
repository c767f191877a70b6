// The microphone permission read from a private audio server.

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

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

// A port on 127.0.0.1 that was free a moment ago.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);
  return ntohs(address.sin_port);
}

void writeCookie(const std::filesystem::path& file, char fill) {
  std::ofstream(file, std::ios::binary) << std::string(256, fill);
}

TEST(PulsePermissionsTest, AServerThatTurnsThisClientAwayIsARefusal) {
  PulseServer server;
  server.addSineSource("pindrel_test_mic", 440);
  // A second door into the same server that lets in only clients with its cookie (over TCP,
  // where no user credentials stand in for it).
  testing::TempHome home;
  const auto serverCookie = home.root() / "server-cookie";
  const auto rightCookie = home.root() / "right-cookie";
  const auto wrongCookie = home.root() / "wrong-cookie";
  writeCookie(serverCookie, 'a');
  writeCookie(rightCookie, 'a');
  writeCookie(wrongCookie, 'b');
  const int port = freePort();
  server.pactl({"load-module", "module-native-protocol-tcp", "listen=127.0.0.1",
                "port=" + std::to_string(port), "auth-anonymous=0", "auth-cookie-enabled=1",
                "auth-cookie=" + serverCookie.string()});
  testing::ScopedEnv address("PULSE_SERVER", "tcp:127.0.0.1:" + std::to_string(port));

  {
    testing::ScopedEnv cookie("PULSE_COOKIE", wrongCookie.string());
    EXPECT_EQ(pulseMicrophoneStatus(3000ms), Microphone::denied);
    auto permissions = makePulsePermissions([] { return true; }, 3000ms);
    std::optional<bool> granted;
    permissions->requestMicrophone([&](bool g) { granted = g; });
    EXPECT_EQ(granted, false);
  }
  // The same door with the right cookie lets the check in.
  testing::ScopedEnv cookie("PULSE_COOKIE", rightCookie.string());
  EXPECT_EQ(pulseMicrophoneStatus(3000ms), Microphone::authorized);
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
