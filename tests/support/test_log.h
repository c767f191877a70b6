#pragma once
// One log for the tests (and benchmarks) of a binary that hand components a log and read what
// they write through captures. Its lines go nowhere else: to no file and not to the error output,
// so that a run stays readable and no test's folder is written by another test's components.

#include <fcntl.h>

#include "common/log.h"
#include "platform/runtime/clock.h"

namespace pindrel::testing {

inline recording::Log& testLog() {
  // Kept for the process: components of a test may still write while their test ends.
  static recording::Log* log = new recording::Log(
      "/dev/null", platform::systemClock(), ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  return *log;
}

}  // namespace pindrel::testing
