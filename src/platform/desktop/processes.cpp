#include "platform/desktop/processes.h"

#include "platform/runtime/child_process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

extern char** environ;

namespace pindrel::platform {
namespace fs = std::filesystem;
namespace {

std::vector<char*> argvFor(const std::string& program, const std::vector<std::string>& args,
                           std::vector<std::string>& storage) {
  storage.clear();
  storage.push_back(program);
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);
  return argv;
}

std::optional<int> waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

}  // namespace

bool startDetached(const fs::path& program, const std::vector<std::string>& args) {
  // Everything is prepared before fork(): between fork() and exec() only async-signal-safe calls.
  std::vector<std::string> storage;
  std::vector<char*> argv = argvFor(program.string(), args, storage);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  // A short-lived middle process starts the program and ends at once, so the program is adopted
  // by the system and never waits as this process's zombie. The pipe closes on a good exec; a
  // failed one writes its errno into it.
  const pid_t middle = ::fork();
  if (middle < 0) {
    ::close(report[0]);
    ::close(report[1]);
    return false;
  }
  if (middle == 0) {
    ::close(report[0]);
    ::setsid();
    const pid_t child = ::fork();
    if (child == 0) {
      ::execve(argv[0], argv.data(), environ);
      const int error = errno;
      [[maybe_unused]] auto written = ::write(report[1], &error, sizeof error);
      ::_exit(127);
    }
    ::_exit(child > 0 ? 0 : 1);
  }
  ::close(report[1]);
  const bool middleOk = waitFor(middle) == 0;
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  return middleOk && got == 0;
}

std::optional<int> runAndWait(const std::string& program, const std::vector<std::string>& args,
                              Duration bound) {
  auto child = ChildProcess::start(program, args);
  if (!child) return std::nullopt;
  if (!child->waitFor(bound)) child->terminate();
  const auto status = child->waitStatus();
  if (!status || !WIFEXITED(*status)) return std::nullopt;
  // A program that could not be run at all ends its child with 127.
  if (WEXITSTATUS(*status) == 127) return std::nullopt;
  return WEXITSTATUS(*status);
}

bool isInsideFolder(const fs::path& path, const fs::path& folder) {
  const fs::path normalPath = path.lexically_normal();
  const fs::path normalFolder = folder.lexically_normal();
  auto p = normalPath.begin();
  for (auto f = normalFolder.begin(); f != normalFolder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the trailing "" of "dir/"
    if (p == normalPath.end() || *p != *f) return false;
  }
  return true;
}

std::vector<pid_t> processesRunningFrom(const fs::path& folder, const fs::path& procRoot) {
  std::vector<pid_t> found;
  std::error_code error;
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  for (const auto& entry : fs::directory_iterator(procRoot, error)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
    if (pid == self) continue;
    struct stat info {};
    if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != me) continue;
    std::error_code linkError;
    std::string exe = fs::read_symlink(entry.path() / "exe", linkError).string();
    if (linkError) continue;
    // A replaced or removed executable reads with this suffix.
    constexpr std::string_view kDeleted = " (deleted)";
    if (exe.size() > kDeleted.size() && exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
    if (isInsideFolder(exe, folder)) found.push_back(pid);
  }
  return found;
}

bool askToQuit(pid_t pid) { return pid > 0 && ::kill(pid, SIGTERM) == 0; }

}  // namespace pindrel::platform
