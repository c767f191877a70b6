#include "platform/media/media_export.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "platform/media/ffmpeg_setup.h"
#include "platform/media/fragment_claims.h"
#include "platform/media/ffmpeg_text.h"

namespace pindrel::platform {
namespace {

struct InputCloser {
  void operator()(AVFormatContext* ctx) const { avformat_close_input(&ctx); }
};
using Input = std::unique_ptr<AVFormatContext, InputCloser>;

struct OutputCloser {
  void operator()(AVFormatContext* ctx) const {
    if (ctx->pb != nullptr && !(ctx->oformat->flags & AVFMT_NOFILE)) avio_closep(&ctx->pb);
    avformat_free_context(ctx);
  }
};
using Output = std::unique_ptr<AVFormatContext, OutputCloser>;

struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Packet = std::unique_ptr<AVPacket, PacketFree>;

// Opens the file as MPEG-4 and reads its stream parameters; the error text when it cannot. The
// format is pinned: a live file is always MPEG-4, and a probe could take other content for a
// format whose streams may appear while it is read.
Input openInput(const std::filesystem::path& file, std::string& error) {
  routeFfmpegLog();
  AVFormatContext* raw = nullptr;
  const AVInputFormat* mpeg4 = av_find_input_format("mov");
  if (mpeg4 == nullptr) {
    error = "this FFmpeg cannot read MPEG-4 files";
    return nullptr;
  }
  // Checked first: FFmpeg would size its index from a damaged count before reading a sample.
  if (overclaimingFragment(file)) {
    error = file.filename().string() + " is damaged: a fragment claims more samples than the file holds";
    return nullptr;
  }
  int rc = avformat_open_input(&raw, file.c_str(), mpeg4, nullptr);
  if (rc < 0) {
    error = "cannot open " + file.filename().string() + ": " + ffmpegErrorText(rc);
    return nullptr;
  }
  Input input(raw);
  // A sample that runs past the end of a file cut short comes out marked corrupt: leave it out.
  raw->flags |= AVFMT_FLAG_DISCARD_CORRUPT;
  rc = avformat_find_stream_info(raw, nullptr);
  if (rc < 0) {
    error = "cannot read the streams: " + ffmpegErrorText(rc);
    return nullptr;
  }
  return input;
}

bool copiedKind(const AVStream* stream) {
  AVMediaType type = stream->codecpar->codec_type;
  return type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO;
}

double seconds(std::int64_t ts, AVRational base) { return static_cast<double>(ts) * av_q2d(base); }

// The stream a packet belongs to, when it is one of those known when the file was opened.
const AVStream* knownStream(const AVFormatContext& input, const AVPacket& packet,
                            std::size_t known) {
  if (packet.stream_index < 0 || static_cast<std::size_t>(packet.stream_index) >= known) {
    return nullptr;
  }
  return input.streams[packet.stream_index];
}

// A span in seconds as a Duration, held at the largest one for spans that do not fit (a damaged
// time stamp can claim millions of years).
Duration durationOf(double spanSeconds) {
  if (!(spanSeconds > 0)) return Duration(0);
  double limit = std::chrono::duration<double>(Duration::max()).count();
  if (spanSeconds >= limit) return Duration::max();
  return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(spanSeconds));
}

class FfmpegExporter final : public MediaExporter {
 public:
  MediaInfo inspect(const std::filesystem::path& file) override {
    MediaInfo info;
    std::string error;
    Input input = openInput(file, error);
    if (!input) return info;
    info.readable = true;
    const std::size_t known = input->nb_streams;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++info.videoTracks;
    }
    // Read every packet: a fragmented file's header holds no duration, and a file cut short
    // must not claim more than it holds.
    double first = std::numeric_limits<double>::infinity();
    double last = 0;
    Packet packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      const AVStream* stream = knownStream(*input, *packet, known);
      std::int64_t end = 0;
      // A damaged time stamp may sit at the edge of the range: its end must not wrap around.
      if (stream != nullptr && copiedKind(stream) && packet->pts != AV_NOPTS_VALUE &&
          !__builtin_add_overflow(packet->pts, std::max<std::int64_t>(packet->duration, 0), &end)) {
        first = std::min(first, seconds(packet->pts, stream->time_base));
        last = std::max(last, seconds(end, stream->time_base));
      }
      av_packet_unref(packet.get());
    }
    if (std::isfinite(first) && last > first) info.length = durationOf(last - first);
    return info;
  }

  ExportResult exportCopy(const std::filesystem::path& source,
                          const std::filesystem::path& destination, ExportKind kind,
                          std::optional<Duration> length) override {
    std::string error;
    Input input = openInput(source, error);
    if (!input) return {false, error};

    const char* format = nullptr;
    switch (kind) {
      case ExportKind::mp4:
        format = "mp4";
        break;
      case ExportKind::m4a:
        format = "ipod";
        break;
    }
    AVFormatContext* rawOut = nullptr;
    int rc = avformat_alloc_output_context2(&rawOut, nullptr, format, destination.c_str());
    if (rc < 0 || rawOut == nullptr) return {false, "cannot make the output: " + ffmpegErrorText(rc)};
    Output output(rawOut);

    std::vector<int> mapping(input->nb_streams, -1);
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      const AVStream* in = input->streams[i];
      if (!copiedKind(in)) continue;
      if (kind == ExportKind::m4a && in->codecpar->codec_type != AVMEDIA_TYPE_AUDIO) continue;
      AVStream* out = avformat_new_stream(output.get(), nullptr);
      if (out == nullptr) return {false, "cannot add a stream"};
      rc = avcodec_parameters_copy(out->codecpar, in->codecpar);
      if (rc < 0) return {false, "cannot copy the stream parameters: " + ffmpegErrorText(rc)};
      out->codecpar->codec_tag = 0;
      out->time_base = in->time_base;
      mapping[i] = out->index;
    }
    if (output->nb_streams == 0) return {false, "the file holds no sound or video"};

    rc = avio_open(&output->pb, destination.c_str(), AVIO_FLAG_WRITE);
    if (rc < 0) return {false, "cannot create " + destination.filename().string() + ": " + ffmpegErrorText(rc)};
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "+faststart", 0);
    rc = avformat_write_header(output.get(), &options);
    av_dict_free(&options);
    if (rc < 0) return {false, "cannot write the header: " + ffmpegErrorText(rc)};

    // The cut is made in decode order, so every kept frame keeps the frames it refers to.
    std::vector<std::int64_t> start(input->nb_streams, AV_NOPTS_VALUE);
    double limit = length ? std::chrono::duration<double>(*length).count()
                          : std::numeric_limits<double>::infinity();
    Packet packet(av_packet_alloc());
    std::int64_t written = 0;
    // A read error ends the input: a file cut in the middle of a piece keeps what it holds whole.
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      // Only the streams known at the start are copied; one that appears later has no place.
      const AVStream* in = knownStream(*input, *packet, mapping.size());
      int index = packet->stream_index;
      int target = in != nullptr ? mapping[static_cast<std::size_t>(index)] : -1;
      std::int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
      if (target < 0 || stamp == AV_NOPTS_VALUE) {
        av_packet_unref(packet.get());
        continue;
      }
      if (start[index] == AV_NOPTS_VALUE) start[index] = stamp;
      // Two damaged time stamps far apart must not wrap around: such a sample is past any cut.
      std::int64_t sinceStart = 0;
      if (__builtin_sub_overflow(stamp, start[index], &sinceStart) ||
          seconds(sinceStart, in->time_base) >= limit) {
        av_packet_unref(packet.get());
        continue;
      }
      AVStream* out = output->streams[target];
      av_packet_rescale_ts(packet.get(), in->time_base, out->time_base);
      packet->stream_index = target;
      packet->pos = -1;
      rc = av_interleaved_write_frame(output.get(), packet.get());
      if (rc < 0) return {false, "cannot write a sample: " + ffmpegErrorText(rc)};
      ++written;
    }
    if (written == 0) return {false, "the file holds no samples"};
    rc = av_write_trailer(output.get());
    if (rc < 0) return {false, "cannot finish the file: " + ffmpegErrorText(rc)};
    rc = avio_closep(&output->pb);
    if (rc < 0) return {false, "cannot close the file: " + ffmpegErrorText(rc)};
    return {true, {}};
  }
};

}  // namespace

MediaExporter& ffmpegExporter() {
  static FfmpegExporter exporter;
  return exporter;
}

}  // namespace pindrel::platform
