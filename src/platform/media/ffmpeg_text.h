#pragma once
// FFmpeg's description of one of its error codes, for the media layers' own error texts.
// Only the platform's FFmpeg code includes this.

#include <string>

extern "C" {
#include <libavutil/error.h>
}

namespace pindrel::platform {

inline std::string ffmpegErrorText(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

}  // namespace pindrel::platform
