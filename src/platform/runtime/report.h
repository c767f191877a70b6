#pragma once
// How the platform layers tell the application log about what went wrong in the environment
// (a damaged settings file, an unreachable service). The log installs itself as the sink when it
// is created; until then lines go to standard error.

#include <functional>
#include <string>

namespace pindrel::platform {

// Any thread.
void report(std::string line);
// Any thread. An empty sink restores standard error.
void setReportSink(std::function<void(std::string)> sink);

}  // namespace pindrel::platform
