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

// Opens the file and reads its stream parameters; the error text when it cannot.
Input openInput(const std::filesystem::path& file, std::string& error) {
  AVFormatContext* raw = nullptr;
  int rc = avformat_open_input(&raw, file.c_str(), nullptr, nullptr);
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

class FfmpegExporter final : public MediaExporter {
 public:
  MediaInfo inspect(const std::filesystem::path& file) override {
    MediaInfo info;
    std::string error;
    Input input = openInput(file, error);
    if (!input) return info;
    info.readable = true;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
      if (input->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) ++info.videoTracks;
    }
    // Read every packet: a fragmented file's header holds no duration, and a file cut short
    // must not claim more than it holds.
    double first = std::numeric_limits<double>::infinity();
    double last = 0;
    Packet packet(av_packet_alloc());
    while (av_read_frame(input.get(), packet.get()) >= 0) {
      const AVStream* stream = input->streams[packet->stream_index];
      if (copiedKind(stream) && packet->pts != AV_NOPTS_VALUE) {
        first = std::min(first, seconds(packet->pts, stream->time_base));
        last = std::max(last, seconds(packet->pts + packet->duration, stream->time_base));
      }
      av_packet_unref(packet.get());
    }
    if (std::isfinite(first) && last > first) {
      info.length = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(last - first));
    }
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
      int index = packet->stream_index;
      int target = mapping[index];
      const AVStream* in = input->streams[index];
      std::int64_t stamp = packet->dts != AV_NOPTS_VALUE ? packet->dts : packet->pts;
      if (target < 0 || stamp == AV_NOPTS_VALUE) {
        av_packet_unref(packet.get());
        continue;
      }
      if (start[index] == AV_NOPTS_VALUE) start[index] = stamp;
      if (seconds(stamp - start[index], in->time_base) >= limit) {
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
