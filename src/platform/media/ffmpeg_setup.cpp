#include "platform/media/ffmpeg_setup.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include "platform/runtime/report.h"

namespace pindrel::platform {

void routeFfmpegLog() {
  static std::once_flag routed;
  std::call_once(routed, [] {
    av_log_set_level(AV_LOG_ERROR);
    av_log_set_callback([](void*, int level, const char* format, va_list args) {
      if (level > av_log_get_level()) return;
      char line[512];
      std::vsnprintf(line, sizeof line, format, args);
      std::string text(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) report("FFmpeg: " + text);
    });
  });
}

int openMonoAacEncoder(AVCodecContext** encoder, const AacEncoderSettings& settings) {
  const AVCodec* codec = avcodec_find_encoder_by_name("aac");
  if (codec == nullptr) return AVERROR_ENCODER_NOT_FOUND;
  *encoder = avcodec_alloc_context3(codec);
  if (*encoder == nullptr) return AVERROR(ENOMEM);
  AVCodecContext* context = *encoder;
  context->sample_fmt = AV_SAMPLE_FMT_FLTP;
  context->sample_rate = settings.sampleRate;
  context->bit_rate = settings.bitRate;
  context->time_base = AVRational{1, settings.sampleRate};
  av_channel_layout_default(&context->ch_layout, 1);
  if (settings.globalHeader) context->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // The fast coder takes a fraction of the default one's time at the same bit rate, which keeps
  // a live track well under 1 % of a core; speech loses nothing audible.
  av_opt_set(context->priv_data, "aac_coder", "fast", 0);
  return avcodec_open2(context, codec, nullptr);
}

}  // namespace pindrel::platform
