/*
 * Stamps each message on the calling thread and passes the finished line to one serial queue,
 * which adds it to the open captures and writes it to the error descriptor and the file. Captures
 * and their counter are touched only by tasks on that queue, so they need no lock, and the
 * synchronous calls take their place behind earlier writes. The standard log also takes in
 * platform reports through a shared, locked forward. Destruction cuts that forward first, then
 * lets the queue finish while the state its tasks use still exists.
 */
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>

#include "platform/runtime/dispatch.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/file_io.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/report.h"

namespace pindrel::recording {
namespace {

// Length of the valid UTF-8 sequence at the start of `s` and its code point, or 0.
size_t decodeUtf8(std::string_view s, char32_t& cp) {
  // Plain char may be signed: without the cast a byte such as 0xC3 would turn negative and the
  // shifts and comparisons below would misjudge it.
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  // Needs a non-empty `s`; the loop in quoted() sees to that.
  unsigned char b0 = byte(0);
  size_t len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || len > s.size()) return 0;
  // Keeps the payload bits of the lead byte; each later byte adds six. For 0xC3 0xA9 this gives 3,
  // then (3 << 6) | 0x29 = 0xE9.
  cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (size_t i = 1; i < len; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (byte(i) & 0x3F);
  }
  // The smallest code point that needs each length, indexed by length. It rejects overlong forms:
  // 0xC0 0xAF decodes to 0x2F, below 0x80, so the result is 0.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// The report sink's way to a log that may go while a report is under way.
struct Log::ReportForward {
  platform::Mutex mutex;
  // Null until openStandard() fills it and again once the log is going; the sink then drops the
  // report.
  Log* log GUARDED_BY(mutex) = nullptr;
};

struct Log::State {
  std::shared_ptr<ReportForward> reports;  // set for the report sink's log only
  std::filesystem::path file;
  // Held by reference, so the clock must outlive the log.
  const platform::Clock& clock;
  int errorFd;
  std::map<CaptureId, std::string> captures;  // on the queue only
  CaptureId nextCapture = 1;                  // on the queue only
  std::unique_ptr<platform::SerialQueue> queue;

  State(std::filesystem::path f, const platform::Clock& c, int fd)
      : file(std::move(f)), clock(c), errorFd(fd), queue(platform::makeRealQueue("pindrel.log")) {}

  // On the queue.
  void output(const std::string& line) {
    // Captures come first, so a file that cannot be opened costs them nothing.
    for (auto& [id, text] : captures) text += line;
    platform::writeAll(errorFd, line);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    platform::writeAll(fd, line);
    ::close(fd);
  }
};

std::unique_ptr<Log> Log::openStandard() {
  auto folder = platform::paths::stateHome() / platform::paths::kAppFolder;
  std::error_code ec;
  // The error is ignored on purpose of the flow below: without the folder the file open fails, but
  // lines still reach the error descriptor.
  std::filesystem::create_directories(folder, ec);
  auto log = std::make_unique<Log>(folder / "recorder.log", platform::systemClock());
  // A report may be under way on another thread while the log goes: the sink reaches the log
  // through this forward, which the destructor empties under its lock.
  auto forward = std::make_shared<ReportForward>();
  {
    platform::MutexLock lock(forward->mutex);
    forward->log = log.get();
  }
  // The sink owns a share of the forward, so its mutex stays valid even if a report is still
  // running after the log is gone.
  platform::setReportSink([forward](std::string line) {
    platform::MutexLock lock(forward->mutex);
    if (forward->log != nullptr) forward->log->write(line);
  });
  log->state_->reports = forward;
  return log;
}

Log::Log(std::filesystem::path file, const platform::Clock& clock, int errorFd)
    : state_(std::make_unique<State>(std::move(file), clock, errorFd)) {}

Log::~Log() {
  if (state_->reports) {
    platform::setReportSink(nullptr);
    // Waits for a report that is already inside the sink; one that gets the lock later finds null.
    platform::MutexLock lock(state_->reports->mutex);
    state_->reports->log = nullptr;
  }
  // Let every queued line out before the queue and the state go.
  state_->queue.reset();
}

void Log::write(std::string_view message) {
  // Stamped before queueing, so a line that waits behind slow output still carries the time of the
  // call.
  std::string line = formatLine(state_->clock.wallNow(), message);
  // The raw pointer stays valid because the destructor ends the queue before it releases the
  // state.
  State* state = state_.get();
  state->queue->async([state, line = std::move(line)] { state->output(line); });
}

Log::CaptureId Log::beginCapture() {
  CaptureId id = 0;
  // Waiting is what makes the reference to `id` valid, and it places the start of the capture
  // after every line already queued.
  state_->queue->sync([&] {
    id = state_->nextCapture++;
    state_->captures.emplace(id, std::string());
  });
  return id;
}

std::string Log::endCapture(CaptureId capture) {
  std::string text;
  // Runs behind the writes queued before it, so their lines are already in the text that is moved
  // out.
  state_->queue->sync([&] {
    auto it = state_->captures.find(capture);
    if (it == state_->captures.end()) return;
    text = std::move(it->second);
    state_->captures.erase(it);
  });
  return text;
}

void Log::flush() {
  // An empty task is enough: the queue is serial, so its turn comes only after the earlier lines.
  state_->queue->sync([] {});
}

const std::filesystem::path& Log::path() const { return state_->file; }

std::string Log::formatLine(platform::WallTime at, std::string_view message) {
  // Dropping the fraction first keeps the stamp from depending on how to_time_t rounds: 12:00:00.9
  // is stamped 12:00:00.
  std::time_t seconds = std::chrono::system_clock::to_time_t(
      std::chrono::floor<std::chrono::seconds>(at));
  std::tm local{};
  // The reentrant form is needed because any thread may format a line.
  localtime_r(&seconds, &local);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  std::string line;
  // 19 characters of stamp and two blanks make 21; the last 1 is the line feed.
  line.reserve(21 + message.size() + 1);
  line += stamp;
  line += "  ";
  line += message;
  line += '\n';
  return line;
}

std::string Log::quoted(std::string_view outside) {
  std::string out;
  out.reserve(outside.size());
  char hex[16];
  while (!outside.empty()) {
    char32_t cp = 0;
    size_t len = decodeUtf8(outside, cp);
    // An invalid sequence costs one byte only, so decoding resumes at the next byte and valid text
    // after it survives: 0xFF followed by "A" becomes "\xff" and then "A".
    if (len == 0) {
      std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(outside[0]));
      out += hex;
      outside.remove_prefix(1);
      continue;
    }
    switch (cp) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (cp < 0x20 || cp == 0x7F) {
          std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(cp));
          out += hex;
        } else if ((cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
          std::snprintf(hex, sizeof hex, "\\u%04x", static_cast<unsigned>(cp));
          out += hex;
        } else {
          out.append(outside.substr(0, len));
        }
    }
    outside.remove_prefix(len);
  }
  return out;
}

}  // namespace pindrel::recording
