#pragma once
// What the command-line modes that make a real recording share: the audio server's hardware and
// microphone, the screen, the exporter and the rebuild, wired into the recording's services.
//
// Main thread; lives for the whole mode, longer than any recording it serves.

#include <memory>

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
  // `log` outlives the world.
  ModeRecordingWorld(platform::Runtime& runtime, recording::Log& log);
  ~ModeRecordingWorld();

  recording::RecordingServices& services() { return services_; }
  // Rebuilds the recordings an earlier run left unfinished.
  recording::Rebuilder& rebuilder() { return rebuilder_; }
  const recording::AudioQueries& queries() const { return queries_; }

 private:
  platform::audio_hw::AudioHardware& hardware_;
  recording::AudioQueries queries_;
  std::shared_ptr<platform::audio_engine::AudioEngines> engines_;
  std::unique_ptr<platform::ScreenCapture> screen_;
  recording::Rebuilder rebuilder_;
  recording::RecordingServices services_;
};

}  // namespace pindrel::shell
