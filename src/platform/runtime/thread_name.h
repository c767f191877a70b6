#pragma once
// Names for the threads this process starts, so that a profile, top -H and /proc/PID/task/*/comm
// tell the queues and captures apart instead of showing the executable's name for every one.

#include <cstddef>
#include <string>
#include <string_view>

namespace pindrel::platform {

// The longest name the kernel keeps for a thread, in bytes.
inline constexpr std::size_t kThreadNameBytes = 15;

// The thread name for a queue's or task's label: the label without the "pindrel." every queue's
// label begins with (it would take half the room and tell nothing apart), cut to
// kThreadNameBytes, never inside a UTF-8 character. An empty result becomes "pindrel".
std::string threadNameFor(std::string_view label);

// Names the calling thread threadNameFor(label). Cheap (one system call); failures are ignored,
// a name being only a help for whoever reads a profile.
void nameThisThread(std::string_view label);

}  // namespace pindrel::platform
