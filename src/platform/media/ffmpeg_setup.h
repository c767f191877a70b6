#pragma once
// What every user of FFmpeg in the platform sets up the same way: the route of the libraries'
// own log, and the AAC encoder of the recording's sound (mono, fast coder). Only the platform's
// FFmpeg code includes this.

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace pindrel::platform {

// Any thread; the first call sets it up for the process. FFmpeg's errors go to the platform's
// report sink (the application log); its chatter (statistics, warnings) goes nowhere. Called
// before the first FFmpeg call of each user.
void routeFfmpegLog();

struct AacEncoderSettings {
  int sampleRate = 48000;
  std::int64_t bitRate = 96000;
  // The container keeps the codec set-up in its header (MPEG-4 does).
  bool globalHeader = true;
};

// The encoder is given this many 1024-sample frames at a time (about a quarter of a second) once
// enough sound has come, not each frame as it fills: in real time every burst starts with the
// encoder's tables and state out of the processor's caches, so a dozen frames a burst cost about
// a tenth less than one or two, and the encoder sees the same frames, so the sound is the same.
inline constexpr int kAacFramesPerBurst = 12;

// Makes and opens the mono AAC encoder in `*encoder` (which the caller frees with
// avcodec_free_context, also after a failure). Returns 0, or FFmpeg's error code.
int openMonoAacEncoder(AVCodecContext** encoder, const AacEncoderSettings& settings);

}  // namespace pindrel::platform
