/*
 * Opens addresses through an xdg-open child process and reads the computer's name from the system.
 * Each started opener is handed to a serial queue that waits for its exit, so open() reports only
 * whether the opener started, not whether a browser appeared.
 */
#include "platform/desktop/workspace.h"

#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include "platform/runtime/child_process.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/report.h"

namespace pindrel::platform {
namespace {

std::string unquoted(std::string value) {
  // The length check keeps a lone quote character from counting as both opening and closing quote.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A backslash is dropped and the character after it kept literally, so \" gives a plain quote;
    // a backslash at the very end stays.
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    out.push_back(value[i]);
  }
  return out;
}

class DesktopWorkspace final : public Workspace {
 public:
  bool open(const Url& address) override {
    std::string error;
    auto opener = ChildProcess::start("xdg-open", {address.text()},
                                      ChildProcess::Output::discarded, &error);
    if (!opener) {
      report("Workspace: cannot start xdg-open: " + error);
      return false;
    }
    // The opener's end is collected off the caller's thread, so that it leaves no zombie. It is
    // waited for, never ended: some openers stay until the browser they started closes.
    reaper_->async([child = std::make_shared<ChildProcess>(std::move(*opener))] { child->wait(); });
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
    // The zeroed last byte is never offered to gethostname, so the name ends in a null even if
    // truncated.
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
    // Matches only at the start of a line; a later assignment replaces an earlier one, as in a
    // shell.
    if (line.rfind(key, 0) == 0) found = unquoted(line.substr(key.size()));
  }
  return found;
}

Workspace& systemWorkspace() {
  // Never deleted, so the reference stays valid while other statics are destroyed at exit.
  static Workspace* workspace = new DesktopWorkspace();
  return *workspace;
}

}  // namespace pindrel::platform
