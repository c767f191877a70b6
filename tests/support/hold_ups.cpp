#include "support/hold_ups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace pindrel::testing {
namespace {

timespec timespecOf(std::chrono::milliseconds span) {
  return timespec{static_cast<time_t>(span.count() / 1000),
                  static_cast<long>(span.count() % 1000) * 1000000L};
}

// In the child of a threaded process: only calls that are safe after fork.
[[noreturn]] void holdUp(pid_t parent, int stopRead, std::chrono::milliseconds held,
                         std::chrono::milliseconds period) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(0);
  const int running = static_cast<int>((period - held).count());
  const timespec stopped = timespecOf(held);
  for (;;) {
    // Ends here only, between a SIGCONT and the next SIGSTOP: the parent closed its end (or
    // died), which wakes the wait.
    pollfd stop{stopRead, POLLIN, 0};
    const int ready = ::poll(&stop, 1, running);
    if (ready != 0 && !(ready < 0 && errno == EINTR)) ::_exit(0);
    ::kill(parent, SIGSTOP);
    timespec left = stopped;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    ::kill(parent, SIGCONT);
  }
}

}  // namespace

HoldUps::HoldUps(std::chrono::milliseconds held, std::chrono::milliseconds period) {
  if (held <= std::chrono::milliseconds(0) || held >= period) {
    throw std::invalid_argument("hold-ups: held must be shorter than the period");
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("hold-ups: pipe failed");
  const pid_t parent = ::getpid();
  child_ = ::fork();
  if (child_ < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    throw std::runtime_error("hold-ups: fork failed");
  }
  if (child_ == 0) {
    ::close(fds[1]);
    holdUp(parent, fds[0], held, period);
  }
  ::close(fds[0]);
  stopWrite_ = fds[1];
}

HoldUps::~HoldUps() {
  ::close(stopWrite_);
  // A stop that was under way when the pipe closed is ended by the child before it leaves.
  while (::waitpid(child_, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace pindrel::testing
