/*
 * Starts child processes with posix_spawnp and collects their exit with waitpid. A positive pid_
 * means the child still has to be reaped; reaping, or moving from the object, sets it to -1, and
 * the other methods then return at once. terminate() goes from a plain check to SIGTERM, a bounded
 * wait, SIGKILL and an unbounded wait, and both the destructor and move assignment go through it.
 */
#include "platform/runtime/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

extern char** environ;

namespace pindrel::platform {
namespace {

// Where the kernel offers no pidfd, the wait looks this often.
constexpr auto kPollStep = std::chrono::milliseconds(10);

// The constructor calls this before any waitpid, so the number still belongs to this child, even
// one that has already ended. On -1, waitFor() sleeps in short steps instead of polling.
int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  if (fd >= 0) {
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#endif
  (void)pid;
  return -1;
}

// The file actions and attributes every child gets: no input, the chosen output, and the
// signals a parent may have ignored or blocked back at their defaults, so that it can be ended.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;

  explicit SpawnSetup(ChildProcess::Output output) {
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (output == ChildProcess::Output::discarded) {
      posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
      posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGTERM, SIGINT, SIGPIPE}) sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // Without these two flags posix_spawnp ignores the mask and the default set filled in above.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnSetup() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                const std::vector<std::string>& arguments,
                                                Output output, std::string* error) {
  // Program, arguments and closing null: "ls" with {"-l"} gives {"ls", "-l", nullptr}, hence size
  // + 2. The pointers borrow from the caller's strings, which outlive the call.
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  SpawnSetup setup(output);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                argv.data(), environ);
  // posix_spawnp returns the error number itself, so the text comes from rc and not from errno.
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return std::nullopt;
  }
  return ChildProcess(pid);
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), pidfd_(openPidfd(pid)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended and reaped before its pid is overwritten, so this
    // assignment can block.
    terminate();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { terminate(); }

// Clearing pid_ keeps later calls from signalling a number the system may have given to another
// process. A status of -1 stands for an end whose real status is unknown.
void ChildProcess::reaped(int status) {
  status_ = status;
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

bool ChildProcess::reapIfEnded() {
  if (pid_ <= 0) return true;
  int status = 0;
  for (;;) {
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    if (result == pid_) {
      reaped(status);
      return true;
    }
    if (result == 0) return false;
    if (errno == EINTR) continue;
    // ECHILD: not ours to wait for any more (someone reaped it); it has ended all the same.
    reaped(-1);
    return true;
  }
}

// The child is checked before the time, so a zero bound still makes one check without waiting.
bool ChildProcess::waitFor(Duration bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!reapIfEnded()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= Duration(0)) return false;
    if (pidfd_ >= 0) {
      // Rounded up, so that a bound below a millisecond still waits rather than spins.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      // The result of poll is not needed: readiness, timeout and interruption all lead back to
      // reapIfEnded(). The cap keeps the count within an int; a 90 s bound polls for 60 s, then
      // for the remaining 30 s.
      pollfd entry{pidfd_, POLLIN, 0};
      ::poll(&entry, 1, static_cast<int>(std::min<long long>(ms, 60'000)));
    } else {
      std::this_thread::sleep_for(std::min<Duration>(left, kPollStep));
    }
  }
  return true;
}

void ChildProcess::wait() {
  if (pid_ <= 0) return;
  int status = 0;
  for (;;) {
    const pid_t result = ::waitpid(pid_, &status, 0);
    if (result == pid_) return reaped(status);
    if (result < 0 && errno == EINTR) continue;
    return reaped(-1);
  }
}

void ChildProcess::terminate(Duration grace) {
  if (pid_ <= 0) return;
  // A child that has already ended is reaped here and gets no signal.
  if (reapIfEnded()) return;
  ::kill(pid_, SIGTERM);
  if (waitFor(grace)) return;
  ::kill(pid_, SIGKILL);
  wait();
}

}  // namespace pindrel::platform
