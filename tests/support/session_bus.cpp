/*
 * Runs a private dbus-daemon for a test and starts further processes against it. The constructor
 * writes the bus configuration, spawns the bus and blocks until it prints its address into a pipe.
 * That address then goes two ways: into the environment of later children, and into the test
 * process's own environment. Started pids collect in a list, which the destructor works through
 * backwards before it ends the bus. Starting returns once the process is spawned, so a caller that
 * needs its bus name must then wait for that name.
 */
#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "support/run_process.h"

namespace pindrel::testing {
namespace {

// Starts `args` with exactly `env`, its standard input from `stdinFd` and its output to
// `stdoutFd` (-1: /dev/null).
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, int stdinFd, int stdoutFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (stdoutFd >= 0) {
    // The duplicate loses close-on-exec, so a pipe end opened with O_CLOEXEC still reaches the
    // child as its standard output.
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  // These pointers lead into the strings of `args`, which must stay unchanged until the spawn call
  // returns.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(rc));
  return pid;
}

// What a daemon started for `home` runs with.
std::vector<std::string> homeEnvironment(const TempHome& home) {
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + home.home().string(),
      "XDG_RUNTIME_DIR=" + home.runtimeDir().string(),
      "XDG_DATA_HOME=" + (home.home() / ".local" / "share").string(),
      "XDG_CONFIG_HOME=" + home.configHome().string(),
  };
}

// Returns the text before the first newline, or an empty string when the time runs out or the
// input ends without one. Bytes read after the newline are dropped.
std::string readLine(int fd) {
  std::string line;
  pollfd p{fd, POLLIN, 0};
  const auto limit = std::chrono::steady_clock::now() + kDaemonStartTimeout;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < limit) {
    // Waiting at most a second at a time lets the loop check its deadline again; a time-out or an
    // interrupted poll just goes round once more.
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buffer[256];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  const auto end = line.find('\n');
  return end == std::string::npos ? std::string() : line.substr(0, end);
}

}  // namespace

void endProcess(pid_t pid) {
  // kill() takes 0 as the caller's process group and -1 as every process it may signal, so an
  // unset pid must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

PrivateSessionBus::PrivateSessionBus(const TempHome& home) {
  const auto runtime = home.runtimeDir();
  const auto config = home.root() / "session-bus.conf";
  writeFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type>"
            "<listen>unix:path=" + (runtime / "test-bus").string() + "</listen>"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");
  env_ = homeEnvironment(home);

  int addressPipe[2];
  if (::pipe2(addressPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // --nofork keeps the daemon under the spawned pid, so that pid can be signalled and reaped
  // later.
  busPid_ = spawn({"dbus-daemon", "--nofork", "--print-address=1", "--config-file=" + config.string()},
                  env_, -1, addressPipe[1]);
  ::close(addressPipe[1]);
  // With this process's write end closed, a bus that exits early gives end of file here instead of
  // using up the whole time-out.
  address_ = readLine(addressPipe[0]);
  ::close(addressPipe[0]);
  if (address_.empty()) {
    // A constructor that throws gets no destructor call, so the bus has to be ended here.
    endProcess(busPid_);
    throw std::runtime_error("the private session bus did not start");
  }
  env_.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  busEnv_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", address_);
}

PrivateSessionBus::~PrivateSessionBus() {
  // The test's old bus address comes back first, while the bus still runs; daemons then end newest
  // first, with the bus they use last.
  busEnv_.reset();
  for (auto it = daemons_.rbegin(); it != daemons_.rend(); ++it) endProcess(*it);
  endProcess(busPid_);
}

pid_t PrivateSessionBus::start(std::vector<std::string> args, const std::vector<std::string>& extraEnv,
                               int stdinFd, int stdoutFd) {
  std::vector<std::string> env = env_;
  // Appended, not merged: a name already in `env_` would appear twice.
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  const pid_t pid = spawn(std::move(args), std::move(env), stdinFd, stdoutFd);
  daemons_.push_back(pid);
  return pid;
}

pid_t PrivateSessionBus::startIn(const TempHome& home, std::vector<std::string> args, int stdinFd,
                                 int stdoutFd) {
  // Built afresh because `env_` holds the folders of the bus's own home.
  std::vector<std::string> env = homeEnvironment(home);
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address_);
  const pid_t pid = spawn(std::move(args), std::move(env), stdinFd, stdoutFd);
  daemons_.push_back(pid);
  return pid;
}

void PrivateSessionBus::stop(pid_t pid) {
  const auto it = std::find(daemons_.begin(), daemons_.end(), pid);
  if (it == daemons_.end()) return;
  // Forgotten before it is reaped, so the destructor cannot signal a pid the system may have
  // reused.
  daemons_.erase(it);
  endProcess(pid);
}

bool PrivateSessionBus::waitForName(const std::string& name, bool owned) const {
  const auto limit = std::chrono::steady_clock::now() + kDaemonStartTimeout;
  while (std::chrono::steady_clock::now() < limit) {
    const auto answer = runProcess(
        "/usr/bin/dbus-send", {"--bus=" + address_, "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                               "string:" + name});
    // A failed query counts as neither answer: waiting for a name to vanish also needs an explicit
    // "boolean false" from the bus.
    if (answer.exitStatus == 0 &&
        answer.out.find(owned ? "boolean true" : "boolean false") != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace pindrel::testing
