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

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& extraEnv = {});

}  // namespace pindrel::testing
