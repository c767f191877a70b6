// "live.mp4" of a recording whose finishing never ran: the rebuild inspects it and exports it,
// whatever the crash or the disk left in it.
extern "C" {
#include <libavutil/log.h>
}

#include "fuzz_support.h"
#include "platform/media/media_export.h"

using namespace pindrel;

namespace {

// FFmpeg's MPEG-4 reader sizes a fragment's sample index from the count its "trun" box claims
// (up to 178 million entries, 4 GB) before it reads any sample, so a few bytes ask it for
// gigabytes. That is the library's own limit, not this program's; such inputs are left out here
// so that the run finds what else is wrong. The writer of the live file puts some 300 samples in
// a fragment.
bool claimsAHugeFragment(std::string_view bytes) {
  constexpr std::uint32_t kMostSamples = 1u << 20;
  for (std::size_t at = bytes.find("trun"); at != std::string_view::npos;
       at = bytes.find("trun", at + 1)) {
    if (at + 12 > bytes.size()) break;
    const auto* count = reinterpret_cast<const unsigned char*>(bytes.data() + at + 8);
    const std::uint32_t samples = (std::uint32_t{count[0]} << 24) | (std::uint32_t{count[1]} << 16) |
                                  (std::uint32_t{count[2]} << 8) | std::uint32_t{count[3]};
    if (samples > kMostSamples) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  av_log_set_level(AV_LOG_QUIET);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto source = fuzz::scratchFolder() / "live.mp4";
  static const auto copy = fuzz::scratchFolder() / "copy.m4a";
  if (claimsAHugeFragment(fuzz::asText(data, size))) return -1;  // -1: not kept in the corpus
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
