#pragma once
// A private D-Bus session bus for tests (no service activation, so nothing else can start on
// it), and the daemons a test starts on it. The test process is pointed at the bus
// ($DBUS_SESSION_BUS_ADDRESS) for the object's life; every daemon is ended by its pid.
// Needs a TempHome first: the daemons run with its HOME and XDG folders.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/temp_home.h"

namespace pindrel::testing {

// Generous: a loaded machine running many test processes at once starts daemons slowly.
inline constexpr std::chrono::seconds kDaemonStartTimeout{30};

class PrivateSessionBus {
 public:
  // Throws std::runtime_error when the bus cannot start.
  explicit PrivateSessionBus(const TempHome& home);
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts a daemon on the bus with the home's environment plus `extraEnv` ("NAME=value"), its
  // standard input from `stdinFd` (-1: /dev/null) and its output to `stdoutFd` (-1: /dev/null).
  // The bus ends it when it goes, unless stop() ended it before.
  pid_t start(std::vector<std::string> args, const std::vector<std::string>& extraEnv = {},
              int stdinFd = -1, int stdoutFd = -1);
  // The same with `home`'s HOME and XDG folders in place of the bus's own.
  pid_t startIn(const TempHome& home, std::vector<std::string> args, int stdinFd = -1,
                int stdoutFd = -1);
  // Ends one daemon started here.
  void stop(pid_t pid);

  // Waits until `name` has an owner on the bus (or, with `owned` false, none); false after
  // kDaemonStartTimeout.
  bool waitForName(const std::string& name, bool owned = true) const;

 private:
  std::vector<std::string> env_;
  std::vector<pid_t> daemons_;
  pid_t busPid_ = -1;
  std::string address_;
  std::unique_ptr<ScopedEnv> busEnv_;
};

// Ends a process with SIGTERM and reaps it.
void endProcess(pid_t pid);

}  // namespace pindrel::testing
