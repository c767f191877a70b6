#pragma once
// The microphone input: one engine per run of the microphone, made, set up, started once and
// stopped once, the way the capture drives it:
//   make → [enableVoiceProcessing] → [selectDevice] → inputFormat → installTap → start … stop
//
// Real backend: a record stream on the audio server (libpulse; PipeWire's pulse server speaks it
// too), in the source's own rate and channels as float32 with one array per channel (the
// layout the track writer's identical-channel test reads), in buffers of 4096 frames. Voice processing records through the server's echo-cancel filter when it offers one
// (a source of module-echo-cancel or of PipeWire's echo-cancel); without one it is unavailable
// and the caller falls back to plain capture. Simulated backend: audio_engine_sim.h.
//
// Configuration changes, reported once per engine on a thread of the engine's: the server's
// default source changed, the recorded source went away, the stream was moved to another
// source, or the stream or the server failed.
//
// Threading: the set-up calls and stop() come from one thread at a time (the main thread).
// The tap block and the change handler run on the engine's own thread; neither runs once stop()
// has returned.

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/runtime/clock.h"
#include "platform/audio/pcm_buffer.h"

namespace pindrel::platform::audio_engine {

// A failure of the audio server, with its own description.
class AudioEngineError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

using Status = std::int32_t;  // 0: success
inline constexpr Status kOK = 0;
inline constexpr Status kNoSuchDevice = 0x216f626a;  // '!obj', as the hardware layer says it

// Receives each buffer to keep: the engine hands it over and makes the next one afresh.
using TapBlock = std::function<void(PcmBuffer)>;

class InputEngine {
 public:
  // Stops the engine if it runs.
  virtual ~InputEngine() = default;
  // Throws AudioEngineError when the server offers no voice processing.
  virtual void enableVoiceProcessing() = 0;
  // Records from the input device with this UID (the source's name). A failure gives its status
  // and leaves the engine on the default input.
  virtual Status selectDevice(const std::string& uid) = 0;
  // The format the chosen input delivers: non-interleaved float32 at its own rate and channel
  // count; rate 0 and no channels when there is no input at all.
  virtual AudioFormat inputFormat() = 0;
  // Before start(). Buffers of `frames` frames in inputFormat(), each stamped (captureTime) on
  // the device's sample clock: the instant of the stream's first frame plus the frames
  // delivered since, holes the server reports included. After the server reports that it
  // dropped sound (an overflow), the next buffer is stamped afresh where its sound arrived, so
  // the loss shows as a gap (sample_clock.h).
  virtual void installTap(int frames, TapBlock block) = 0;
  virtual void removeTap() = 0;
  // Throws AudioEngineError with the server's description.
  virtual void start() = 0;
  virtual void stop() = 0;
  // Before start(). Called at most once.
  virtual void onConfigurationChange(std::function<void()> handler) = 0;
};

class AudioEngines {
 public:
  virtual ~AudioEngines() = default;
  // Any thread.
  virtual std::unique_ptr<InputEngine> makeEngine() = 0;
};

// Engines on this session's audio server, stamping buffers on `clock` (which must outlive them).
std::shared_ptr<AudioEngines> makePulseAudioEngines(const Clock& clock);

// The process's engines on its audio server, stamping on the system clock (the real runtime's).
AudioEngines& systemAudioEngines();

}  // namespace pindrel::platform::audio_engine
