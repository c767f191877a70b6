#pragma once
// Holds this test process up as a machine short of processor time does to a recorder: a child
// process stops it (SIGSTOP) for `held`, lets it run again (SIGCONT), and does so every `period`,
// while the audio server and the players, other processes, go on.
//
// The child ends when the object is destroyed, always after a SIGCONT, so this process is never
// left stopped; it is killed by the kernel should the thread that made it die first.
//
// Main thread of the test only.

#include <sys/types.h>

#include <chrono>

namespace pindrel::testing {

class HoldUps {
 public:
  HoldUps(std::chrono::milliseconds held, std::chrono::milliseconds period);
  ~HoldUps();
  HoldUps(const HoldUps&) = delete;
  HoldUps& operator=(const HoldUps&) = delete;

 private:
  pid_t child_ = -1;
  int stopWrite_ = -1;  // closed to ask the child to end
};

}  // namespace pindrel::testing
