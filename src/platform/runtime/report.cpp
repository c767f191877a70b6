#include "platform/runtime/report.h"

#include <cstdio>
#include <memory>
#include <mutex>

namespace pindrel::platform {
namespace {

std::mutex sinkMutex;
std::shared_ptr<std::function<void(std::string)>> currentSink;

}  // namespace

void report(std::string line) {
  std::shared_ptr<std::function<void(std::string)>> sink;
  {
    std::lock_guard lock(sinkMutex);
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
  std::lock_guard lock(sinkMutex);
  currentSink = sink ? std::make_shared<std::function<void(std::string)>>(std::move(sink))
                     : nullptr;
}

}  // namespace pindrel::platform
