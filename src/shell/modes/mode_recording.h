#pragma once
// What the command-line modes that make a real recording share: the audio server's hardware and
// microphone, the screen, the exporter and the rebuild, wired into the recording's services.
//
// Main thread; lives for the whole mode, longer than any recording it serves.

#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

#include "platform/audio/audio_engine.h"
#include "platform/audio/audio_hw.h"
#include "platform/runtime/dispatch.h"
#include "platform/screen/screen.h"
#include "recording/audio_queries.h"
#include "recording/rebuild.h"
#include "recording/recording.h"

namespace pindrel::shell {

class ModeRecordingWorld {
 public:
  explicit ModeRecordingWorld(platform::Runtime& runtime);
  ~ModeRecordingWorld();

  recording::RecordingServices& services() { return services_; }

 private:
  platform::audio_hw::AudioHardware& hardware_;
  recording::AudioQueries queries_;
  std::shared_ptr<platform::audio_engine::AudioEngines> engines_;
  std::unique_ptr<platform::ScreenCapture> screen_;
  recording::Rebuilder rebuilder_;
  recording::RecordingServices services_;
};

// A child process started with an argument list (never a shell), ended by its pid.
class ChildProcess {
 public:
  // Searches PATH for `program`. Absent when it could not be started.
  static std::optional<ChildProcess> start(const std::string& program,
                                           const std::vector<std::string>& args);
  ChildProcess(ChildProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = other.pid_;
      other.pid_ = -1;
    }
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  // Ends it (terminate, then wait for it) if it still runs.
  ~ChildProcess() { stop(); }
  void stop();
  pid_t pid() const { return pid_; }

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
};

}  // namespace pindrel::shell
