#include "platform/desktop/workspace.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/runtime/dispatch.h"
#include "platform/runtime/report.h"

extern char** environ;

namespace pindrel::platform {
namespace {

std::string unquoted(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

class DesktopWorkspace final : public Workspace {
 public:
  bool open(const Url& address) override {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::string program = "xdg-open";
    std::string argument = address.text();
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      report(std::string("Workspace: cannot start xdg-open: ") + std::strerror(rc));
      return false;
    }
    // The opener's end is collected off the caller's thread, so that it leaves no zombie.
    reaper_->async([pid] {
      int status = 0;
      ::waitpid(pid, &status, 0);
    });
    return true;
  }

  std::string computerName() const override {
    std::ifstream in("/etc/machine-info");
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      const std::string pretty = prettyHostName(text.str());
      if (!pretty.empty()) return pretty;
    }
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) == 0) return name;
    return std::string();
  }

 private:
  std::unique_ptr<SerialQueue> reaper_ = makeRealQueue("workspace.opener");
};

}  // namespace

std::string prettyHostName(const std::string& machineInfo) {
  std::istringstream lines(machineInfo);
  std::string line;
  std::string found;
  while (std::getline(lines, line)) {
    const std::string key = "PRETTY_HOSTNAME=";
    if (line.rfind(key, 0) == 0) found = unquoted(line.substr(key.size()));
  }
  return found;
}

Workspace& systemWorkspace() {
  static Workspace* workspace = new DesktopWorkspace();
  return *workspace;
}

}  // namespace pindrel::platform
