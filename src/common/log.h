#pragma once
// The application's one log.
//
// Every component, on any thread, hands it a finished English sentence. The line is stamped with
// the local time of the call ("yyyy-MM-dd HH:mm:ss", two blanks, the message, a line feed) and
// appended, in the order in which the calls reach the log's queue, to standard error and to the
// log file. The file is opened with append and create for each line and written with one call,
// so another program may move or delete it at any time and a line is never torn or lost to a
// failed open.
//
// Captures collect the lines written between their begin and end, for a recording to keep beside
// its files. Captures may overlap (a recording may start while the previous one still finishes):
// each sees exactly the lines written during its own span.
//
// Text from outside (links, titles, server replies) goes through Log::quoted() first, so that it
// cannot forge lines of its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/runtime/clock.h"

namespace pindrel::recording {

class Log {
 public:
  using CaptureId = std::uint64_t;

  // The application's log: "recorder.log" in the application's folder of $XDG_STATE_HOME,
  // stamped by the system clock. While it lives it is the platform's report sink. The process
  // makes it once (in the shell) and hands it to the parts that write to it.
  static std::unique_ptr<Log> openStandard();

  // A log writing to `file` and to the descriptor `errorFd`, stamping lines with `clock`.
  Log(std::filesystem::path file, const platform::Clock& clock, int errorFd = 2);
  // Lets every line written before out; a report sink stops hearing reports first.
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Any thread; never waits for input or output.
  void write(std::string_view message);

  // Any thread but the log's queue. Starts a capture and names it.
  CaptureId beginCapture();
  // Any thread but the log's queue. Returns the lines written since that capture began,
  // concatenated, and ends it; empty for an unknown or already ended capture.
  std::string endCapture(CaptureId capture);

  // Any thread but the log's queue: waits until every earlier line is out.
  void flush();

  // The log file's path.
  const std::filesystem::path& path() const;

  // Outside text made safe for one log line: line feeds, carriage returns, tabs and other
  // control characters become visible escapes ("\n", "\r", "\t", "\x1b"), and a backslash is
  // doubled so that an escape cannot be faked. Invalid UTF-8 bytes are escaped too.
  static std::string quoted(std::string_view outside);

  // The line form: local time of `at`, two blanks, the message, a line feed.
  static std::string formatLine(platform::WallTime at, std::string_view message);

 private:
  struct ReportForward;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pindrel::recording
