#pragma once
// The process: the command line chooses a diagnostic mode or the menu-bar application, which
// runs to its end; the log's last lines are let out before the status goes back to main().

namespace pindrel::shell {

// Main thread; `argv` as main() received it. Returns the process's exit status.
int runProcess(int argc, char** argv);

}  // namespace pindrel::shell
