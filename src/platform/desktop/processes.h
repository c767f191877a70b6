#pragma once
// Other programs and processes of this user: starting a program detached or waiting for one (an
// argument list, never a shell), finding the processes whose executable lies in a folder, and
// asking a process to end.
//
// Any thread; runAndWait() blocks until the program exits.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

namespace pindrel::platform {

// Starts `program` with `args` in a session of its own, not a child of this process, so that it
// lives on after this one ends (a ChildProcess would end with its owner). False when it could
// not be started.
bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Runs `program` (looked up in PATH when it has no "/") with `args` and waits for it, at most
// `bound` (then it is ended). Its exit status, or nothing when it could not be started or did
// not exit normally.
std::optional<int> runAndWait(const std::string& program, const std::vector<std::string>& args,
                              Duration bound = std::chrono::seconds(60));

// The processes of this user, other than this one, whose executable lies inside `folder`,
// read from `procRoot` (the /proc of the machine, or a folder made by a test).
std::vector<pid_t> processesRunningFrom(const std::filesystem::path& folder,
                                        const std::filesystem::path& procRoot = "/proc");

// Whether `path` lies inside `folder` (or is it), compared component by component.
bool isInsideFolder(const std::filesystem::path& path, const std::filesystem::path& folder);

// Sends SIGTERM; false when the process is gone or not ours.
bool askToQuit(pid_t pid);

}  // namespace pindrel::platform
