// The echo test: two sound files through the recording's mixer and echo canceller, offline.

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/samplefmt.h>
}

#include "platform/runtime/dispatch.h"
#include "recording/audio_mixer.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {
namespace {

// Both files go to the mixer in steps of this many samples, and the last step may be shorter:
// 10000 samples go in as 4096, 4096 and 1808.
constexpr std::size_t kChunk = 4096;

// Sample `index` of channel 0 of a decoded frame, as a float.
float firstChannelSample(const AVFrame& frame, int index) {
  const auto format = static_cast<AVSampleFormat>(frame.format);
  // A planar frame gives each channel its own plane, so data[0] holds channel 0 alone and the step
  // is 1. A packed frame interleaves the channels there: in stereo, sample 3 of channel 0 is
  // element 6.
  const int stride = av_sample_fmt_is_planar(format) ? 1 : frame.ch_layout.nb_channels;
  const std::size_t at = static_cast<std::size_t>(index) * static_cast<std::size_t>(stride);
  const std::uint8_t* data = frame.data[0];
  switch (av_get_packed_sample_fmt(format)) {
    // Unsigned 8-bit sound is centred on 128, so 0 becomes -1.0, 128 becomes 0.0 and 255 about
    // 0.992. The signed cases need only the division.
    case AV_SAMPLE_FMT_U8: return (static_cast<float>(data[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: return static_cast<float>(reinterpret_cast<const std::int16_t*>(data)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32: return static_cast<float>(reinterpret_cast<const std::int32_t*>(data)[at] / 2147483648.0);
    case AV_SAMPLE_FMT_S64: return static_cast<float>(static_cast<double>(reinterpret_cast<const std::int64_t*>(data)[at]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(data)[at];
    case AV_SAMPLE_FMT_DBL: return static_cast<float>(reinterpret_cast<const double*>(data)[at]);
    case AV_SAMPLE_FMT_NONE:
    case AV_SAMPLE_FMT_U8P:
    case AV_SAMPLE_FMT_S16P:
    case AV_SAMPLE_FMT_S32P:
    case AV_SAMPLE_FMT_FLTP:
    case AV_SAMPLE_FMT_DBLP:
    case AV_SAMPLE_FMT_S64P:
    case AV_SAMPLE_FMT_NB: break;
  }
  return 0.0f;
}

// Owns the FFmpeg objects of one file, so that each early return in readSound releases whatever
// had been set up by then. The free and close calls accept pointers that are still null.
struct Decoder {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  ~Decoder() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

// Takes every frame the decoder has ready; false on a decoding error.
bool receiveFrames(Decoder& d, std::vector<float>& samples) {
  for (;;) {
    const int status = avcodec_receive_frame(d.codec, d.frame);
    // EAGAIN means the decoder wants another packet, AVERROR_EOF that it has been drained; both
    // are the normal end of this loop.
    if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return true;
    if (status < 0) return false;
    const auto format = static_cast<AVSampleFormat>(d.frame->format);
    if (av_get_packed_sample_fmt(format) == AV_SAMPLE_FMT_NONE) return false;
    for (int i = 0; i < d.frame->nb_samples; ++i) samples.push_back(firstChannelSample(*d.frame, i));
    av_frame_unref(d.frame);
  }
}

// The samples of a sound file's first channel at the file's own rate; empty when the file
// cannot be opened or decoded, or holds no sound.
std::vector<float> readSound(const std::string& path) {
  Decoder d;
  if (!d.packet || !d.frame) return {};
  if (avformat_open_input(&d.format, path.c_str(), nullptr, nullptr) < 0) return {};
  if (avformat_find_stream_info(d.format, nullptr) < 0) return {};
  const AVCodec* codec = nullptr;
  const int stream = av_find_best_stream(d.format, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
  if (stream < 0 || codec == nullptr) return {};
  d.codec = avcodec_alloc_context3(codec);
  if (!d.codec || avcodec_parameters_to_context(d.codec, d.format->streams[stream]->codecpar) < 0 ||
      avcodec_open2(d.codec, codec, nullptr) < 0) {
    return {};
  }
  std::vector<float> samples;
  while (av_read_frame(d.format, d.packet) >= 0) {
    const bool ours = d.packet->stream_index == stream;
    // Packets of other streams are dropped and count as sent; receiveFrames then finds nothing
    // waiting and returns true. As it empties the decoder after each packet, the next send has
    // room.
    const int sent = ours ? avcodec_send_packet(d.codec, d.packet) : 0;
    av_packet_unref(d.packet);
    if (sent < 0 || !receiveFrames(d, samples)) return {};
  }
  // The null packet tells the decoder that no input follows, so the frames it still held back come
  // out; without it the end of the sound could be missing.
  if (avcodec_send_packet(d.codec, nullptr) < 0 || !receiveFrames(d, samples)) return {};
  return samples;
}

bool writeRawFloats(const std::string& path, const std::vector<float>& samples) {
  static_assert(std::endian::native == std::endian::little, "the output is little-endian float32");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(samples.data()),
            static_cast<std::streamsize>(samples.size() * sizeof(float)));
  // Closing writes out what the stream still buffers and records a failure in its state, so the
  // result covers opening, writing and closing.
  out.close();
  return static_cast<bool>(out);
}

}  // namespace

int runEchoTest(const ModeChoice& choice) {
  const std::string& micPath = choice.arguments.at(0);
  const std::string& callPath = choice.arguments.at(1);
  const std::string& outPath = choice.arguments.at(2);
  const std::vector<float> mic = readSound(micPath);
  const std::vector<float> call = readSound(callPath);
  // An unreadable file counts as no sound; say so, as the count alone would not.
  if (mic.empty()) std::fprintf(stderr, "echotest: no sound read from %s\n", micPath.c_str());
  if (call.empty()) std::fprintf(stderr, "echotest: no sound read from %s\n", callPath.c_str());

  const std::unique_ptr<recording::Log> log = recording::Log::openStandard();
  platform::CommandLineLoop loop;
  platform::RealRuntime runtime(loop);
  std::vector<float> output;
  {
    // The mixer lives only in this block, while output is declared outside it: the callback's
    // reference stays valid for the mixer's whole life.
    recording::AudioMixer mixer(runtime, *log);
    mixer.onMixed = [&output](const std::vector<float>& samples, std::int64_t) {
      output.insert(output.end(), samples.begin(), samples.end());
    };
    // The shorter file sets the length and the rest of the longer one is not used; if either is
    // empty, nothing is pushed.
    const std::size_t n = std::min(mic.size(), call.size());
    for (std::size_t start = 0; start < n; start += kChunk) {
      const std::size_t end = std::min(start + kChunk, n);
      // Each pass hands over the same index range of both files, call first. Nothing is resampled
      // here, so sample i counts as the same moment in both.
      mixer.pushCall(std::vector<float>(call.begin() + static_cast<std::ptrdiff_t>(start),
                                        call.begin() + static_cast<std::ptrdiff_t>(end)));
      mixer.pushMic(std::vector<float>(mic.begin() + static_cast<std::ptrdiff_t>(start),
                                       mic.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    mixer.flush();
  }
  const bool written = writeRawFloats(outPath, output);
  std::printf("echotest: %zu samples\n", output.size());
  std::fflush(stdout);
  if (!written) {
    std::fprintf(stderr, "echotest: cannot write %s: %s\n", outPath.c_str(), std::strerror(errno));
    return 1;
  }
  return 0;
}

}  // namespace pindrel::shell
