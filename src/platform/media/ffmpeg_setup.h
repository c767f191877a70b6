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

// Makes and opens the mono AAC encoder in `*encoder` (which the caller frees with
// avcodec_free_context, also after a failure). Returns 0, or FFmpeg's error code.
int openMonoAacEncoder(AVCodecContext** encoder, const AacEncoderSettings& settings);

}  // namespace pindrel::platform
