/*
 * Encodes mono float samples to an AAC file and converts captured buffers into that sample form,
 * both through FFmpeg. In the track file, write() queues samples in a FIFO, full frames go from
 * there to the encoder in bursts, and the packets that come out go straight to the muxer. finish()
 * pushes the remainder through the same path, flushes the encoder and then writes the trailer, an
 * order the container depends on. The converter is independent of the track file and keeps one
 * resampler for its whole life, so consecutive buffers must be passed in stream order.
 */
#include "platform/audio/audio_file.h"

#include <algorithm>
#include <cmath>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "platform/media/ffmpeg_setup.h"
#include "platform/media/ffmpeg_text.h"

namespace pindrel::platform {

namespace {

[[noreturn]] void fail(const std::string& step, int status) {
  throw AudioFileError(step + ": " + ffmpegErrorText(status));
}

constexpr int kFrameSize = 1024;



class AacTrackFile final : public TrackFile {
 public:
  AacTrackFile(const std::filesystem::path& path, AacTrackFileSettings settings)
      : sampleRate_(settings.sampleRate) {
    routeFfmpegLog();
    try {
      open(path, settings);
    } catch (...) {
      // A constructor that throws never gets its destructor run, so whatever open() had already
      // allocated is freed here.
      release();
      throw;
    }
  }

  ~AacTrackFile() override {
    try {
      finish();
    } catch (const AudioFileError&) {
      // Destroying without finish() is the caller's way of not caring.
    }
    release();
  }

  void write(std::span<const float> samples) override {
    if (finished_) throw AudioFileError("write: the file is closed");
    if (samples.empty()) return;
    // The FIFO takes non-const plane pointers but only reads from them. Mono means a single plane.
    void* planes[] = {const_cast<float*>(samples.data())};
    int status = av_audio_fifo_write(fifo_, planes, static_cast<int>(samples.size()));
    if (status < 0) fail("write", status);
    // Short blocks just accumulate until a burst is due. The loop then encodes whole frames and
    // leaves less than one behind: 300 samples beyond the last full frame wait for the next write.
    if (av_audio_fifo_size(fifo_) < kAacFramesPerBurst * kFrameSize) return;
    while (av_audio_fifo_size(fifo_) >= kFrameSize) encodeFromFifo(kFrameSize);
  }

  void finish() override {
    if (finished_) return;
    // Set before the work, so after a failure neither a second call nor the destructor tries to
    // finish a half-closed file again.
    finished_ = true;
    while (av_audio_fifo_size(fifo_) >= kFrameSize) encodeFromFifo(kFrameSize);
    int left = av_audio_fifo_size(fifo_);
    // A frame-based encoder accepts a short frame only as the last one, so this must follow the
    // full frames and precede the flush.
    if (left > 0) encodeFromFifo(left);
    // A null frame switches the encoder to draining: it gives up the packets it was holding back
    // and then reports end of stream.
    int status = avcodec_send_frame(codec_, nullptr);
    if (status < 0) fail("finish", status);
    drainPackets();
    status = av_write_trailer(format_);
    if (status < 0) fail("finish", status);
    // Closing flushes buffered bytes, so a late write error can surface here. It also nulls the
    // pointer, which keeps release() from closing it twice.
    status = avio_closep(&format_->pb);
    if (status < 0) fail("close", status);
  }

 private:
  void open(const std::filesystem::path& path, AacTrackFileSettings settings) {
    std::string name = path.string();
    int status = avformat_alloc_output_context2(&format_, nullptr, nullptr, name.c_str());
    if (status < 0 || !format_) fail("open " + name, status < 0 ? status : AVERROR(EINVAL));
    // The container is chosen first because its flags decide whether the encoder must put its
    // configuration in the global header.
    status = openMonoAacEncoder(
        &codec_, AacEncoderSettings{settings.sampleRate, settings.bitRate,
                                    (format_->oformat->flags & AVFMT_GLOBALHEADER) != 0});
    if (status == AVERROR_ENCODER_NOT_FOUND) throw AudioFileError("open " + name + ": no AAC encoder");
    if (status < 0) fail("open encoder", status);
    stream_ = avformat_new_stream(format_, nullptr);
    if (!stream_) fail("open " + name, AVERROR(ENOMEM));
    // This is only a request: writing the header may change the stream's time base, which is why
    // drainPackets() rescales every packet.
    stream_->time_base = codec_->time_base;
    status = avcodec_parameters_from_context(stream_->codecpar, codec_);
    if (status < 0) fail("open " + name, status);
    status = avio_open(&format_->pb, name.c_str(), AVIO_FLAG_WRITE);
    if (status < 0) fail("open " + name, status);
    // Written in fragments of about a second: a plain mp4 keeps an index entry per packet in memory
    // until the end (10 MB an hour), and a file cut short by a crash would have no index at all.
    // Fragmented, memory stays flat and everything up to the last fragment stays readable.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof", 0);
    av_dict_set(&options, "frag_duration", "1000000", 0);
    status = avformat_write_header(format_, &options);
    // The muxer leaves options it did not use in the dictionary. It is freed before the status
    // check so that a throw cannot leak it.
    av_dict_free(&options);
    if (status < 0) fail("write header of " + name, status);
    // Room for a burst plus four frames avoids reallocation with short blocks; a larger block
    // makes the FIFO grow by itself.
    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, (kAacFramesPerBurst + 4) * kFrameSize);
    frame_ = av_frame_alloc();
    packet_ = av_packet_alloc();
    if (!fifo_ || !frame_ || !packet_) fail("open " + name, AVERROR(ENOMEM));
    // One frame buffer for the whole file, reused for every 1024 samples.
    frame_->nb_samples = kFrameSize;
    frame_->format = AV_SAMPLE_FMT_FLTP;
    frame_->sample_rate = sampleRate_;
    status = av_channel_layout_copy(&frame_->ch_layout, &codec_->ch_layout);
    // The buffer is sized from the sample count, format and channel layout, so those must be set
    // first.
    if (status >= 0) status = av_frame_get_buffer(frame_, 0);
    if (status < 0) fail("open " + name, status);
  }

  void encodeFromFifo(int samples) {
    // The encoder may still hold a reference to the previous samples. This gives the frame a fresh
    // buffer in that case, instead of overwriting them.
    int status = av_frame_make_writable(frame_);
    if (status < 0) fail("write", status);
    frame_->nb_samples = samples;
    status = av_audio_fifo_read(fifo_, reinterpret_cast<void**>(frame_->data), samples);
    if (status < 0) fail("write", status);
    // Timestamps count the samples taken before the frame: 0, 1024, 2048 and so on. The count
    // advances before sending, so a frame the encoder refuses leaves a gap rather than shifting
    // later audio.
    frame_->pts = nextPts_;
    nextPts_ += samples;
    status = avcodec_send_frame(codec_, frame_);
    if (status < 0) fail("encode", status);
    drainPackets();
  }

  void drainPackets() {
    for (;;) {
      int status = avcodec_receive_packet(codec_, packet_);
      // Neither is a failure: the first means the encoder wants more input, the second that the
      // flush is complete.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      if (status < 0) fail("encode", status);
      av_packet_rescale_ts(packet_, codec_->time_base, stream_->time_base);
      packet_->stream_index = stream_->index;
      // The muxer takes over the packet's data and leaves the packet blank, ready for the next
      // round.
      status = av_interleaved_write_frame(format_, packet_);
      if (status < 0) fail("write", status);
    }
  }

  // Copes with a partly opened file, since each pointer is null until its step succeeds. The
  // output must be closed before the context that points to it is freed; the stream belongs to
  // that context and goes with it.
  void release() {
    if (format_ && format_->pb) avio_closep(&format_->pb);
    avformat_free_context(format_);
    format_ = nullptr;
    avcodec_free_context(&codec_);
    if (fifo_) av_audio_fifo_free(fifo_);
    fifo_ = nullptr;
    av_frame_free(&frame_);
    av_packet_free(&packet_);
  }

  int sampleRate_;
  AVFormatContext* format_ = nullptr;
  AVCodecContext* codec_ = nullptr;
  AVStream* stream_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  int64_t nextPts_ = 0;
  bool finished_ = false;
};

AVSampleFormat sampleFormatOf(const AudioFormat& format) {
  switch (format.sampleType) {
    case SampleType::float32: return format.interleaved ? AV_SAMPLE_FMT_FLT : AV_SAMPLE_FMT_FLTP;
    case SampleType::int16: return format.interleaved ? AV_SAMPLE_FMT_S16 : AV_SAMPLE_FMT_S16P;
  }
  return AV_SAMPLE_FMT_NONE;
}

}  // namespace

std::unique_ptr<TrackFile> createAacTrackFile(const std::filesystem::path& path,
                                              AacTrackFileSettings settings) {
  return std::make_unique<AacTrackFile>(path, settings);
}

struct MonoConverter::State {
  SwrContext* swr = nullptr;
  // Also runs when the converter's constructor throws, because the state member is complete by
  // then.
  ~State() { swr_free(&swr); }
};

MonoConverter::MonoConverter(const AudioFormat& input)
    : input_(input), state_(std::make_unique<State>()) {
  // The negated comparison also rejects a NaN rate, which a plain "less than 1" test would let
  // through.
  if (input.channels < 1 || input.channels > 64 || !(input.sampleRate >= 1) ||
      input.sampleRate > 1e6) {
    throw AudioFileError("convert " + input.description() + ": unsupported format");
  }
  AVChannelLayout inLayout{};
  av_channel_layout_default(&inLayout, input.channels);
  AVChannelLayout outLayout{};
  av_channel_layout_default(&outLayout, 1);
  int rate = static_cast<int>(std::lround(input.sampleRate));
  int status = swr_alloc_set_opts2(&state_->swr, &outLayout, AV_SAMPLE_FMT_FLT, 48000, &inLayout,
                                   sampleFormatOf(input), rate, 0, nullptr);
  if (status >= 0 && input.channels > 1) {
    // One output row: every input channel weighs the same, so the result is their mean.
    std::vector<double> matrix(static_cast<size_t>(input.channels), 1.0 / input.channels);
    status = swr_set_matrix(state_->swr, matrix.data(), input.channels);
  }
  if (status >= 0) status = swr_init(state_->swr);
  // The resampler has its own copies of the layouts. They are released before the status check so
  // that a failure does not leak them.
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_uninit(&outLayout);
  if (status < 0) fail("convert " + input.description(), status);
}

// Defined here because destroying the state needs its full type, which the header only declares.
MonoConverter::~MonoConverter() = default;

std::vector<float> MonoConverter::convert(const PcmBuffer& buffer) {
  if (!(buffer.format() == input_)) {
    throw AudioFileError("convert: buffer of " + buffer.format().description() +
                         " given to a converter for " + input_.description());
  }
  // Already the track's own format: nothing to convert, and the resampler's pass costs more than
  // the copy on the call's hundred blocks a second.
  if (input_.channels == 1 && input_.sampleRate == 48000 &&
      input_.sampleType == SampleType::float32) {
    auto samples = buffer.floatPlane(0);
    return std::vector<float>(samples.begin(), samples.end());
  }
  int frames = buffer.frameLength();
  // For 480 frames at 16 kHz this is 3 × 480 + 64 = 1504 samples. The extra 64 leave room for
  // output held over from earlier blocks.
  int capacity = static_cast<int>(48000.0 / input_.sampleRate * frames) + 64;
  std::vector<float> out(static_cast<size_t>(capacity));
  std::vector<const uint8_t*> planes(static_cast<size_t>(input_.planeCount()));
  for (int plane = 0; plane < input_.planeCount(); ++plane) {
    planes[plane] = static_cast<const uint8_t*>(buffer.planeData(plane));
  }
  uint8_t* outPlanes[] = {reinterpret_cast<uint8_t*>(out.data())};
  int produced = swr_convert(state_->swr, outPlanes, capacity, planes.data(), frames);
  if (produced < 0) fail("convert " + input_.description(), produced);
  // Trims to what was really produced, which can be nothing while the filter fills, so an empty
  // result is not an error.
  out.resize(static_cast<size_t>(produced));
  return out;
}

}  // namespace pindrel::platform
