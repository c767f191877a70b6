/*
 * Finds out whether the microphone can be recorded by trying it against the PulseAudio server, and
 * opens the settings program that fits a pane. MicCheck does the trial as a chain of callbacks:
 * the context becomes ready, the sources are listed, a corked record stream is opened on an input,
 * and the stream's state gives the answer. Each step may store a result, which ends the loop in
 * run(), and one timer limits the whole chain. PulsePermissions combines this with the screen
 * check passed in and with settingsCommand, which picks the first suitable program that is
 * installed.
 */
#include "platform/desktop/permissions.h"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/runtime/child_process.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/report.h"

namespace pindrel::platform {
namespace {

using Microphone = Permissions::Microphone;

// What each settings program shows for a pane, in the order they are tried: the desktop's
// control centres first, then the audio server's mixer. An empty list: it has no such place.
struct SettingsProgram {
  const char* program;
  std::vector<std::string> microphone;
  std::vector<std::string> screenCapture;
  std::vector<std::string> callAudio;
};

// The order is the preference: settingsCommand takes the first fitting entry. The table is static,
// so references into it stay valid for the life of the process.
const std::vector<SettingsProgram>& settingsPrograms() {
  static const std::vector<SettingsProgram> programs = {
      {"gnome-control-center", {"sound"}, {"privacy"}, {"sound"}},
      {"systemsettings", {"kcm_pulseaudio"}, {}, {"kcm_pulseaudio"}},
      // Its tabs: 2 the recording streams (the call tap among them), 4 the inputs.
      {"pavucontrol", {"--tab=4"}, {}, {"--tab=2"}},
  };
  return programs;
}

const std::vector<std::string>& argumentsFor(const SettingsProgram& entry, SettingsPane pane) {
  switch (pane) {
    case SettingsPane::microphone:
      return entry.microphone;
    case SettingsPane::screenCapture:
      return entry.screenCapture;
    case SettingsPane::callAudio:
      return entry.callAudio;
  }
  // Reached only by a value outside the enum; the switch covers each named pane.
  return entry.microphone;
}

// An executable file of that name in one of the folders of $PATH.
bool installedOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string folders = path;
  std::size_t begin = 0;
  // The last folder has no colon after it, so its end is the length of the string. With
  // "/usr/bin:/bin" (13 characters) the folders start at 0 and 9, then begin becomes 14 and the
  // loop ends.
  while (begin <= folders.size()) {
    std::size_t end = folders.find(':', begin);
    if (end == std::string::npos) end = folders.size();
    const std::string folder = folders.substr(begin, end - begin);
    // An empty entry is skipped, not taken as the current folder.
    if (!folder.empty()) {
      const std::filesystem::path candidate = std::filesystem::path(folder) / program;
      std::error_code error;
      // access with X_OK also succeeds for a folder that can be searched, so the file type is
      // tested too.
      if (std::filesystem::is_regular_file(candidate, error) &&
          ::access(candidate.c_str(), X_OK) == 0) {
        return true;
      }
    }
    begin = end + 1;
  }
  return false;
}

// Joins with spaces and adds no quotes, so {"pavucontrol", "--tab=4"} gives "pavucontrol --tab=4".
// The text is for display; the program is started from the list.
std::string commandLine(const std::vector<std::string>& command) {
  std::string line;
  for (const std::string& part : command) line += (line.empty() ? "" : " ") + part;
  return line;
}

// Starts the program and collects its end off the caller's thread: a settings window stays
// until the user closes it, so it is waited for, never ended.
void startSettings(const std::vector<std::string>& command) {
  // Released from its owner and never destroyed, so the queue can go on waiting for a window that
  // is still open when the process exits.
  static SerialQueue* reaper = makeRealQueue("permissions.settings").release();
  std::string error;
  auto child = ChildProcess::start(command.front(), {command.begin() + 1, command.end()},
                                   ChildProcess::Output::discarded, &error);
  if (!child) {
    report("Permissions: cannot start " + command.front() + ": " + error);
    return;
  }
  // The shared pointer keeps the lambda copyable and the child alive until its wait is over.
  reaper->async([child = std::make_shared<ChildProcess>(std::move(*child))] { child->wait(); });
}

// One check on a private non-threaded loop, run to its end on the caller's thread.
class MicCheck {
 public:
  // The timer is set before any connection is tried, so the time limit covers connecting, listing
  // and opening the stream together. With 2000 ms the deadline is 2,000,000 microseconds from now.
  explicit MicCheck(std::chrono::milliseconds timeout) : loop_(pa_mainloop_new()) {
    pa_mainloop_api* api = pa_mainloop_get_api(loop_);
    timeval when{};
    pa_gettimeofday(&when);
    pa_timeval_add(&when, static_cast<pa_usec_t>(timeout.count()) * PA_USEC_PER_MSEC);
    timer_ = api->time_new(api, &when, &MicCheck::onTimeout, this);
    context_ = pa_context_new(api, "Pindrel Recorder (permission check)");
  }
  ~MicCheck() {
    if (stream_) {
      // Callbacks are cleared before disconnecting, because the disconnect changes the state and
      // would call back into an object being destroyed. The stream goes before its context, and
      // the loop goes last because the timer is freed through its API.
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (timer_) pa_mainloop_get_api(loop_)->time_free(timer_);
    pa_mainloop_free(loop_);
  }
  // The timer and the callbacks hold this object's address, so it must stay in one place.
  MicCheck(const MicCheck&) = delete;
  MicCheck& operator=(const MicCheck&) = delete;

  Microphone run() {
    pa_context_set_state_callback(context_, &MicCheck::onContextState, this);
    // PA_CONTEXT_NOAUTOSPAWN keeps the check from starting an audio server where none runs.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return fromError(pa_context_errno(context_));
    }
    while (!result_) {
      // Blocks until there is something to dispatch; the timer guarantees a wake-up. Callbacks run
      // inside this call on the same thread, so result_ needs no lock.
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    return result_.value_or(Microphone::notDetermined);
  }

 private:
  // Only an explicit access error counts as a refusal. Others, such as a refused connection, say
  // nothing about permission and give notDetermined.
  static Microphone fromError(int error) {
    return error == PA_ERR_ACCESS ? Microphone::denied : Microphone::notDetermined;
  }

  static void onTimeout(pa_mainloop_api*, pa_time_event*, const timeval*, void* self) {
    auto* check = static_cast<MicCheck*>(self);
    if (!check->result_) check->result_ = Microphone::notDetermined;
  }

  static void onContextState(pa_context* context, void* self) {
    auto* check = static_cast<MicCheck*>(self);
    switch (pa_context_get_state(context)) {
      case PA_CONTEXT_READY:
        // Dropping our reference to the operation does not cancel it; onSource is still called.
        pa_operation_unref(pa_context_get_source_info_list(context, &MicCheck::onSource, self));
        break;
      case PA_CONTEXT_FAILED:
      case PA_CONTEXT_TERMINATED:
        if (!check->result_) check->result_ = fromError(pa_context_errno(context));
        break;
      default:
        break;
    }
  }

  // Called once for each source with eol zero, then once more with a positive eol at the end of
  // the list, or with a negative one on failure. info is valid only while eol is zero, so eol is
  // tested first.
  static void onSource(pa_context*, const pa_source_info* info, int eol, void* self) {
    auto* check = static_cast<MicCheck*>(self);
    if (check->result_) return;
    if (eol < 0) {
      check->result_ = fromError(pa_context_errno(check->context_));
      return;
    }
    if (!eol) {
      // A sink's monitor is not an input: it records what plays, not a microphone.
      if (info->monitor_of_sink == PA_INVALID_INDEX && !check->input_) check->input_ = info->name;
      return;
    }
    if (!check->input_) {
      check->result_ = Microphone::notDetermined;
      return;
    }
    check->openStream();
  }

  void openStream() {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 1};
    stream_ = pa_stream_new(context_, "permission check", &spec, nullptr);
    if (!stream_) {
      result_ = fromError(pa_context_errno(context_));
      return;
    }
    pa_stream_set_state_callback(stream_, &MicCheck::onStreamState, this);
    // Success here means only that the request was sent; the server's verdict arrives in
    // onStreamState.
    if (pa_stream_connect_record(stream_, input_->c_str(), nullptr, PA_STREAM_START_CORKED) < 0) {
      result_ = fromError(pa_context_errno(context_));
    }
  }

  static void onStreamState(pa_stream* stream, void* self) {
    auto* check = static_cast<MicCheck*>(self);
    if (check->result_) return;
    switch (pa_stream_get_state(stream)) {
      case PA_STREAM_READY:
        // The server has accepted the record stream, which is the proof of permission this check
        // looks for.
        check->result_ = Microphone::authorized;
        break;
      case PA_STREAM_FAILED:
      case PA_STREAM_TERMINATED:
        check->result_ = fromError(pa_context_errno(check->context_));
        break;
      default:
        break;
    }
  }

  pa_mainloop* loop_;
  pa_time_event* timer_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::optional<std::string> input_;
  std::optional<Microphone> result_;
};

class PulsePermissions final : public Permissions {
 public:
  PulsePermissions(std::function<bool()> screenAllowed, std::chrono::milliseconds timeout)
      : screenAllowed_(std::move(screenAllowed)), timeout_(timeout) {}
  Microphone microphone() override { return pulseMicrophoneStatus(timeout_); }
  // Nothing to ask on this desktop: the answer is what the server does now.
  void requestMicrophone(std::function<void(bool granted)> answer) override {
    // The answer runs on the caller's thread before this returns, after a check that may last the
    // whole time-out.
    answer(microphone() == Microphone::authorized);
  }
  // With no screen function given, access counts as refused.
  bool screenAccess() override { return screenAllowed_ && screenAllowed_(); }
  bool requestScreenAccess() override { return screenAccess(); }
  std::optional<std::string> openSettings(SettingsPane pane) override {
    std::optional<std::vector<std::string>> command = settingsCommand(pane, installedOnPath);
    if (!command) return std::nullopt;
    startSettings(*command);
    return commandLine(*command);
  }

 private:
  std::function<bool()> screenAllowed_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

std::optional<std::vector<std::string>> settingsCommand(
    SettingsPane pane, const std::function<bool(const std::string& program)>& installed) {
  for (const SettingsProgram& entry : settingsPrograms()) {
    const std::vector<std::string>& arguments = argumentsFor(entry, pane);
    // An empty list passes over a program that has no place for this pane. For callAudio with only
    // pavucontrol installed the result is {"pavucontrol", "--tab=2"}; for screenCapture it is
    // nothing.
    if (arguments.empty() || !installed(entry.program)) continue;
    std::vector<std::string> command{entry.program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }
  return std::nullopt;
}

Permissions::Microphone pulseMicrophoneStatus(std::chrono::milliseconds timeout) {
  MicCheck check(timeout);
  return check.run();
}

std::unique_ptr<Permissions> makePulsePermissions(std::function<bool()> screenAllowed,
                                                  std::chrono::milliseconds timeout) {
  return std::make_unique<PulsePermissions>(std::move(screenAllowed), timeout);
}

}  // namespace pindrel::platform
