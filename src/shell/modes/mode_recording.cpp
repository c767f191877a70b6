#include "shell/modes/mode_recording.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "common/log.h"
#include "platform/media/media_export.h"
#include "recording/audio_capture.h"

extern char** environ;

namespace pindrel::shell {

ModeRecordingWorld::ModeRecordingWorld(platform::Runtime& runtime)
    : hardware_(platform::audio_hw::systemAudioHardware()),
      queries_(hardware_),
      engines_(platform::audio_engine::makePulseAudioEngines(runtime.clock())),
      screen_(platform::makeX11ScreenCapture(platform::processIdentityLookup())),
      rebuilder_(runtime, recording::Log::shared(), platform::ffmpegExporter()),
      services_{
          runtime,
          recording::Log::shared(),
          platform::ffmpegExporter(),
          [this, &runtime] {
            return std::make_unique<recording::ProcessTap>(runtime, hardware_, queries_,
                                                           ::getpid());
          },
          [this, &runtime] {
            return std::make_unique<recording::MicCapture>(runtime, *engines_, queries_);
          },
          [this](const common::CallApp& app) { return queries_.processObjects(app); },
      } {
  services_.screen = screen_.get();
  services_.afterUpload = [this](const std::filesystem::path& dir, bool success) {
    rebuilder_.afterUpload(dir, success);
  };
}

ModeRecordingWorld::~ModeRecordingWorld() = default;

std::optional<ChildProcess> ChildProcess::start(const std::string& program,
                                                const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return std::nullopt;
  return ChildProcess(pid);
}

void ChildProcess::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace pindrel::shell
