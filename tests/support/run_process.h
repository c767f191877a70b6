#pragma once
// Runs a program as a user would, with an argument list (never a shell), and collects what it
// printed and how it ended.

#include <map>
#include <string>
#include <vector>

namespace pindrel::testing {

struct ProcessResult {
  int exitStatus = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// The argument and environment arrays of a program to start: this process's environment with
// `extraEnv` put over it. Valid while the object lives.
class CommandLine {
 public:
  CommandLine(const std::string& program, const std::vector<std::string>& args,
              const std::map<std::string, std::string>& extraEnv);
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argvStrings_;
  std::vector<std::string> envStrings_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv = {});

}  // namespace pindrel::testing
