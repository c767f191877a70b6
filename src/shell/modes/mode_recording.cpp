/*
 * Builds one set of recording services on the real audio server, X11 screen capture and the FFmpeg
 * exporter. The process tap and the microphone come from factories, a new object per call, which
 * draw on the hardware, engines and queries the world holds. When an upload ends, a callback
 * passes its folder and outcome to the rebuilder.
 */
#include "shell/modes/mode_recording.h"

#include <unistd.h>

#include "common/log.h"
#include "platform/media/media_export.h"
#include "recording/audio_capture.h"

namespace pindrel::shell {

ModeRecordingWorld::ModeRecordingWorld(platform::Runtime& runtime, recording::Log& log)
    : hardware_(platform::audio_hw::systemAudioHardware()),
      queries_(hardware_),
      engines_(platform::audio_engine::makePulseAudioEngines(runtime.clock())),
      screen_(platform::makeX11ScreenCapture(platform::processIdentityLookup())),
      rebuilder_(runtime, log, platform::ffmpegExporter()),
      services_{
          runtime,
          log,
          platform::ffmpegExporter(),
          [this, &runtime] {
            return std::make_unique<recording::ProcessTap>(runtime, hardware_, queries_,
                                                           ::getpid());
          },
          [this, &runtime, &log] {
            return std::make_unique<recording::MicCapture>(runtime, *engines_, queries_, log);
          },
          [this](const common::CallApp& app) { return queries_.processObjects(app); },
      } {
  // A borrowed pointer: screen_ keeps ownership. The callbacks hold the world's own address, so it
  // must outlive whatever uses its services.
  services_.screen = screen_.get();
  services_.afterUpload = [this](const std::filesystem::path& dir, bool success) {
    rebuilder_.afterUpload(dir, success);
  };
}

ModeRecordingWorld::~ModeRecordingWorld() = default;

}  // namespace pindrel::shell
