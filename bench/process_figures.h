#pragma once
// Another process's figures from /proc, for the benchmarks that run whole programs: its CPU time
// (every thread, user and system), its resident memory and its context switches, as a whole
// and thread by thread.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace pindrel::bench {

// utime + stime in seconds from a /proc stat file (a process's: every thread; a task's: that
// thread); 0 once it is gone.
inline double statCpuSeconds(const std::filesystem::path& statFile) {
  std::ifstream in(statFile);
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

// utime + stime of `pid` in seconds (the process's, every thread's); 0 once it is gone.
inline double cpuSeconds(pid_t pid) { return statCpuSeconds("/proc/" + std::to_string(pid) + "/stat"); }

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

inline std::uint64_t taskSwitches(const std::filesystem::path& task) {
  const auto status = task / "status";
  return static_cast<std::uint64_t>(statusNumber(status, "voluntary_ctxt_switches") +
                                    statusNumber(status, "nonvoluntary_ctxt_switches"));
}

// Voluntary and involuntary context switches of every thread alive now (a process's own status
// counts its main thread only): each is a wake-up.
inline std::uint64_t contextSwitches(pid_t pid) {
  std::uint64_t total = 0;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    total += taskSwitches(task.path());
  }
  return total;
}

// One thread of a process as /proc shows it now.
struct ThreadSample {
  pid_t tid = 0;
  std::string name;  // its comm: a thread nobody named carries the process's name
  double cpuSeconds = 0;
  std::uint64_t switches = 0;
};

inline std::vector<ThreadSample> threadSamples(pid_t pid) {
  std::vector<ThreadSample> threads;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
    ThreadSample thread;
    thread.tid = static_cast<pid_t>(std::atol(task.path().filename().c_str()));
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, thread.name);
    if (!comm && thread.name.empty()) continue;  // ended while being read
    thread.cpuSeconds = statCpuSeconds(task.path() / "stat");
    thread.switches = taskSwitches(task.path());
    threads.push_back(std::move(thread));
  }
  return threads;
}

// What the threads of one name took between two samples of the same process.
struct ThreadGroup {
  std::string name;
  int threads = 0;
  double cpuSeconds = 0;
  std::uint64_t switches = 0;
};

// Threads alive at `after` grouped by name, each counted from `before` (or from its start when
// it began in between), largest CPU first. A thread that ended in between is in no group: its
// time shows only in the process's total.
inline std::vector<ThreadGroup> groupByName(const std::vector<ThreadSample>& before,
                                            const std::vector<ThreadSample>& after) {
  std::map<pid_t, const ThreadSample*> earlier;
  for (const auto& thread : before) earlier[thread.tid] = &thread;
  std::map<std::string, ThreadGroup> groups;
  for (const auto& thread : after) {
    ThreadGroup& group = groups[thread.name];
    group.name = thread.name;
    ++group.threads;
    const auto found = earlier.find(thread.tid);
    const ThreadSample* start = found == earlier.end() ? nullptr : found->second;
    group.cpuSeconds += thread.cpuSeconds - (start ? start->cpuSeconds : 0);
    group.switches += thread.switches - (start ? std::min(start->switches, thread.switches) : 0);
  }
  std::vector<ThreadGroup> sorted;
  for (auto& [name, group] : groups) sorted.push_back(std::move(group));
  std::sort(sorted.begin(), sorted.end(),
            [](const ThreadGroup& a, const ThreadGroup& b) { return a.cpuSeconds > b.cpuSeconds; });
  return sorted;
}

}  // namespace pindrel::bench
