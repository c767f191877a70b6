// "live.mp4" of a recording whose finishing never ran: the rebuild inspects it and exports it,
// whatever the crash or the disk left in it.
extern "C" {
#include <libavutil/log.h>
}

#include "fuzz_support.h"
#include "platform/media/media_export.h"

using namespace pindrel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto source = fuzz::scratchFolder() / "live.mp4";
  static const auto copy = fuzz::scratchFolder() / "copy.m4a";
  fuzz::writeBytes(source, fuzz::asText(data, size));
  auto& exporter = platform::ffmpegExporter();
  const platform::MediaInfo info = exporter.inspect(source);
  if (!info.readable) return 0;
  fuzz::check(info.length.count() >= 0, "a negative length");
  fuzz::check(info.videoTracks >= 0, "a negative count of video tracks");
  const auto kind = info.videoTracks > 0 ? platform::ExportKind::mp4 : platform::ExportKind::m4a;
  (void)exporter.exportCopy(source, copy, kind, std::nullopt);
  (void)exporter.exportCopy(source, copy, kind, info.length / 2);
  return 0;
}
