/*
 * Builds argument and environment arrays for posix_spawn, starts a program with them, and gathers
 * its output and exit status. runProcess() reads both pipes until they close and only then waits
 * for the child.
 */
#include "support/run_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace pindrel::testing {

CommandLine::CommandLine(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv) {
  argvStrings_ = {program};
  argvStrings_.insert(argvStrings_.end(), args.begin(), args.end());
  // Pointers are taken once the vector is complete; a later insertion could move the strings and
  // leave them dangling.
  for (auto& s : argvStrings_) argv_.push_back(s.data());
  argv_.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Inherited entries that extraEnv also names are left out, so each of those names appears
    // once, with the new value.
    if (!extraEnv.count(entry.substr(0, entry.find('=')))) envStrings_.push_back(entry);
  }
  for (const auto& [name, value] : extraEnv) envStrings_.push_back(name + "=" + value);
  for (auto& s : envStrings_) envp_.push_back(s.data());
  envp_.push_back(nullptr);
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the pipe ends out of the child. The dup2 copies on 1 and 2 do not carry
  // the flag and stay open.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) return {};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

  CommandLine line(program, args, extraEnv);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, line.argv(), line.envp());
  // The parent then closes its write ends; while it held them, the reads below would never meet
  // end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  ProcessResult result;
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    result.err = std::strerror(rc);
    return result;
  }

  // Both pipes are watched together: a child blocked on a full stderr pipe would never finish if
  // stdout were read to its end first.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[4096];
  while (open > 0) {
    if (::poll(fds, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        // poll skips negative descriptors, so the closed pipe is ignored while the other one is
        // drained.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit code of 3 gives 3; a child ended by a signal gives -1.
  result.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace pindrel::testing
