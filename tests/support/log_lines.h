#pragma once
// The messages a log has written since a point, without their time stamps, for checks.

#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace pindrel::testing {

class LogLines {
 public:
  explicit LogLines(recording::Log& log) : log_(log), capture_(log.beginCapture()) {}
  ~LogLines() { log_.endCapture(capture_); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Every message since the start; the capture goes on.
  std::vector<std::string> all() {
    log_.flush();
    collected_ += log_.endCapture(capture_);
    capture_ = log_.beginCapture();
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < collected_.size()) {
      auto end = collected_.find('\n', start);
      if (end == std::string::npos) end = collected_.size();
      std::string line = collected_.substr(start, end - start);
      start = end + 1;
      constexpr std::size_t kStamp = std::string_view("yyyy-MM-dd HH:mm:ss  ").size();
      if (line.size() >= kStamp) lines.push_back(line.substr(kStamp));
    }
    return lines;
  }
  // The messages since the last call of take().
  std::vector<std::string> take() {
    std::vector<std::string> lines = all();
    std::vector<std::string> fresh(lines.begin() + static_cast<std::ptrdiff_t>(taken_), lines.end());
    taken_ = lines.size();
    return fresh;
  }
  int count(std::string_view message) {
    int n = 0;
    for (const auto& line : all()) n += line == message ? 1 : 0;
    return n;
  }

 private:
  recording::Log& log_;
  recording::Log::CaptureId capture_;
  std::string collected_;
  std::size_t taken_ = 0;
};

}  // namespace pindrel::testing
