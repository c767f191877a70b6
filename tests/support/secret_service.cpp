#include "support/secret_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>

namespace pindrel::testing {

pid_t startKeyring(PrivateSessionBus& bus) {
  int passwordPipe[2];
  if (::pipe2(passwordPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = bus.start({"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"},
                              {}, passwordPipe[0], -1);
  ::close(passwordPipe[0]);
  const std::string password = "test-password";
  if (::write(passwordPipe[1], password.data(), password.size()) < 0) {
    // The daemon then starts locked; the checks below find it unusable.
  }
  ::close(passwordPipe[1]);

  // Ready once the Secret Service's name has its owner on the bus.
  if (!bus.waitForName("org.freedesktop.secrets")) {
    throw std::runtime_error("gnome-keyring-daemon did not come up on the private bus");
  }
  return pid;
}

PrivateSecretService::PrivateSecretService(const TempHome& home) : bus_(home) {
  keyringPid_ = startKeyring(bus_);
  display_ = std::make_unique<ScopedEnv>("DISPLAY", std::nullopt);
}

void PrivateSecretService::stopKeyring() {
  bus_.stop(keyringPid_);
  keyringPid_ = -1;
}

PrivateSecretService::~PrivateSecretService() { display_.reset(); }

}  // namespace pindrel::testing
