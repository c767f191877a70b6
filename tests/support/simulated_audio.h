#pragma once
// Simulated audio hardware and microphone engines, and the recording engine's services over them:
// sound only, no screen, nothing to upload to until a caller sets makeUpload. For tests and
// benchmarks of the model over the real engine.
//
// Main thread; outlives every recording and sound check made with `services`.

#include <cstdint>
#include <memory>
#include <vector>

#include "common/log.h"
#include "platform/audio/audio_engine_sim.h"
#include "platform/audio/audio_hw_sim.h"
#include "platform/media/media_export.h"
#include "platform/runtime/dispatch.h"
#include "recording/audio_capture.h"
#include "recording/audio_queries.h"
#include "recording/recording.h"

namespace pindrel::testing {

struct SimulatedAudio {
  // `ownPid`: this application, left out of a tap on all sound.
  SimulatedAudio(platform::Runtime& runtime, recording::Log& log, std::int32_t ownPid = 4242)
      : services{runtime,
                 log,
                 platform::ffmpegExporter(),
                 [this, &runtime, ownPid] {
                   return std::make_unique<recording::ProcessTap>(runtime, hardware, queries, ownPid);
                 },
                 [this, &runtime, &log] {
                   return std::make_unique<recording::MicCapture>(runtime, *engines, queries, log);
                 },
                 [](const common::CallApp&) { return std::vector<std::uint32_t>{}; }} {}
  SimulatedAudio(const SimulatedAudio&) = delete;
  SimulatedAudio& operator=(const SimulatedAudio&) = delete;

  platform::audio_hw::SimulatedAudioHardware hardware;
  std::shared_ptr<platform::audio_engine::SimulatedAudioEngines> engines =
      platform::audio_engine::SimulatedAudioEngines::make();
  recording::AudioQueries queries{hardware};
  recording::RecordingServices services;
};

}  // namespace pindrel::testing
