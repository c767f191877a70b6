#pragma once
// A private Secret Service for tests: gnome-keyring-daemon with a login keyring of its own (under
// the test's HOME), created and unlocked with a password given on standard input, DISPLAY unset so
// that no prompt can wait. The test process is pointed at the bus for the object's life.
//
// Every keyring of a test binary runs on the binary's one private session bus, made on first use
// and ended with the process: GIO keeps the process's first session-bus connection for as long as
// anything holds it, so a bus of each test's own would be reached by the first test only. A
// keyring of each test's own keeps the tests' items apart. Needs a TempHome first.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/session_bus.h"
#include "support/temp_home.h"

namespace pindrel::testing {

// Starts gnome-keyring-daemon's Secret Service on `bus`, its login keyring unlocked, under
// `home` (the bus's own without one); its pid. Throws std::runtime_error when it does not come up.
pid_t startKeyring(PrivateSessionBus& bus, const TempHome* home = nullptr);

class PrivateSecretService {
 public:
  // Throws std::runtime_error when a daemon cannot start.
  explicit PrivateSecretService(const TempHome& home);
  // Ends the keyring daemon.
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& busAddress() const { return bus_.address(); }
  // Ends the keyring daemon: the Secret Service is then unreachable on the bus.
  void stopKeyring();

 private:
  PrivateSessionBus& bus_;
  std::unique_ptr<ScopedEnv> busEnv_;
  pid_t keyringPid_ = -1;
  std::unique_ptr<ScopedEnv> display_;
};

}  // namespace pindrel::testing
