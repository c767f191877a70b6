#pragma once
// A private Secret Service for tests: a private session bus (see session_bus.h) and
// gnome-keyring-daemon on it, its login keyring created and unlocked with a password given on
// standard input, DISPLAY unset so that no prompt can wait. The test process is pointed at the
// bus for the object's life. Needs a TempHome first: the keyring lives under its HOME.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/session_bus.h"
#include "support/temp_home.h"

namespace pindrel::testing {

// Starts gnome-keyring-daemon's Secret Service on `bus`, its login keyring unlocked; its pid.
// Throws std::runtime_error when it does not come up.
pid_t startKeyring(PrivateSessionBus& bus);

class PrivateSecretService {
 public:
  // Throws std::runtime_error when a daemon cannot start.
  explicit PrivateSecretService(const TempHome& home);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& busAddress() const { return bus_.address(); }
  // Ends the keyring daemon: the Secret Service is then unreachable on the bus.
  void stopKeyring();

 private:
  PrivateSessionBus bus_;
  pid_t keyringPid_ = -1;
  std::unique_ptr<ScopedEnv> display_;
};

}  // namespace pindrel::testing
