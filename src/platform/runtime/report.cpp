/*
 * Passes each line to the installed sink, or to standard error while there is none.
 */
#include "platform/runtime/report.h"
#include "platform/runtime/thread_annotations.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace pindrel::platform {
namespace {

Mutex sinkMutex;
std::shared_ptr<std::function<void(std::string)>> currentSink GUARDED_BY(sinkMutex);

}  // namespace

void report(std::string line) {
  std::shared_ptr<std::function<void(std::string)>> sink;
  {
    // The lock covers only the pointer copy, so a sink may itself call report(), and one replaced
    // meanwhile lives until its call ends.
    MutexLock lock(sinkMutex);
    sink = currentSink;
  }
  if (sink) {
    (*sink)(std::move(line));
  } else {
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

void setReportSink(std::function<void(std::string)> sink) {
  MutexLock lock(sinkMutex);
  currentSink = sink ? std::make_shared<std::function<void(std::string)>>(std::move(sink))
                     : nullptr;
}

}  // namespace pindrel::platform
