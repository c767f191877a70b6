#pragma once
// A child process: started from an argument list (never through a shell), waited for with a
// bound, ended with escalation, and always reaped, so that it can neither hang its parent nor be
// left behind as a zombie.
//
// Its standard input is /dev/null; its output goes where the parent's goes, or to /dev/null.
// Waits are on real time: the child is a real process, whatever the caller's runtime.
//
// Threading: one thread at a time per object (it is move-only); different objects on any threads.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

namespace pindrel::platform {

class ChildProcess {
 public:
  enum class Output { inherited, discarded };

  // How long terminate() lets the child end on SIGTERM before it sends SIGKILL.
  static constexpr Duration kTerminateGrace = std::chrono::milliseconds(500);

  // Searches PATH for `program`, which is also the child's argv[0]. Absent when it could not be
  // started; `error` (when given) then says why.
  static std::optional<ChildProcess> start(const std::string& program,
                                           const std::vector<std::string>& arguments,
                                           Output output = Output::inherited,
                                           std::string* error = nullptr);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Ends the child (terminate()) if it still runs.
  ~ChildProcess();

  // Waits at most `bound` for the child to end and reaps it; true once it has ended.
  bool waitFor(Duration bound);
  // Waits for the child to end, however long that takes, and reaps it.
  void wait();
  // SIGTERM, up to `grace` for the child to end, then SIGKILL; returns once it is reaped.
  void terminate(Duration grace = kTerminateGrace);

  // -1 once reaped.
  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The wait status (as waitpid gives it) once reaped.
  std::optional<int> waitStatus() const { return status_; }

 private:
  explicit ChildProcess(pid_t pid);
  // Reaps the child if it has ended, without waiting; true once reaped.
  bool reapIfEnded();
  void reaped(int status);

  pid_t pid_ = -1;
  int pidfd_ = -1;  // readable once the child ended; -1 where the kernel has none
  std::optional<int> status_;
};

}  // namespace pindrel::platform
