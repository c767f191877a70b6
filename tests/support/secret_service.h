#pragma once
// A private Secret Service for tests: a D-Bus session bus of its own (no service activation, so
// nothing else can start on it) and gnome-keyring-daemon on it, its login keyring created and
// unlocked with a password given on standard input, DISPLAY unset so that no prompt can wait.
// The test process is pointed at the bus for the object's life; both daemons are ended by pid.
// Needs a TempHome first: the keyring lives under its HOME.

#include <sys/types.h>

#include <memory>
#include <string>

#include "support/temp_home.h"

namespace pindrel::testing {

class PrivateSecretService {
 public:
  // Throws std::runtime_error when a daemon cannot start.
  explicit PrivateSecretService(const TempHome& home);
  ~PrivateSecretService();
  PrivateSecretService(const PrivateSecretService&) = delete;
  PrivateSecretService& operator=(const PrivateSecretService&) = delete;

  const std::string& busAddress() const { return address_; }
  // Ends the keyring daemon: the Secret Service is then unreachable on the bus.
  void stopKeyring();

 private:
  pid_t busPid_ = -1;
  pid_t keyringPid_ = -1;
  std::string address_;
  std::unique_ptr<ScopedEnv> busEnv_;
  std::unique_ptr<ScopedEnv> display_;
};

}  // namespace pindrel::testing
