#pragma once
// Another process's figures from /proc, for the benchmarks that run whole programs: its CPU time
// (every thread, user and system), its resident memory and its context switches.

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace pindrel::bench {

// utime + stime of `pid` in seconds (the process's, every thread's); 0 once it is gone.
inline double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// A "Field:   N" line's number in a /proc status file; 0 when it is not there.
inline double statusNumber(const std::filesystem::path& file, const std::string& field) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::stod(line.substr(field.size() + 1));
  }
  return 0;
}

inline double rssMegabytes(pid_t pid) {
  return statusNumber("/proc/" + std::to_string(pid) + "/status", "VmRSS") / 1024.0;
}

// Voluntary and involuntary context switches of every thread alive now (a process's own status
// counts its main thread only): each is a wake-up.
inline std::uint64_t contextSwitches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    const auto status = task.path() / "status";
    total += static_cast<std::uint64_t>(statusNumber(status, "voluntary_ctxt_switches") +
                                        statusNumber(status, "nonvoluntary_ctxt_switches"));
  }
  return total;
}

}  // namespace pindrel::bench
