// The segmenting writer on FFmpeg.
//
// The mp4 muxer writes fragmented MP4 into memory; this writer decides the cuts itself, so that
// every byte between two cuts is exactly one piece: before the first video key frame at or after
// each multiple of the segment interval (without video, before the first packet at or after it),
// it drains the interleaver, writes the fragment and flushes. Sound waits for the video to reach
// its time (and the other way round, for a bounded lead), so a cut splits both tracks at one
// moment.
//
// Only a writer with video has a thread of its own, so that a picture's encoding never holds up
// its producer. Sound alone waits for nothing: it is encoded and muxed in the producer's append,
// which spares every block a hand-off and a wake-up of another thread.

#include <libyuv/convert.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/runtime/check.h"
#include "platform/media/ffmpeg_setup.h"
#include "platform/media/ffmpeg_text.h"
#include "platform/media/media.h"
#include "platform/runtime/report.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/opt.h>
}

namespace pindrel::platform::media {

namespace {

constexpr int kAacFrame = 1024;
constexpr int kIoBufferSize = 64 * 1024;
// How far one track may run ahead of the other before it is written without waiting (a stalled
// track must not hold the other for ever).
constexpr std::int64_t kMaxLeadMicros = 2'000'000;

const AVRational kMicros{1, 1'000'000};
const AVRational kAudioTimeBase{1, kSampleRate};
const AVRational kVideoTimeBase{1, static_cast<int>(kVideoTimeScale)};

struct PacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

struct AudioItem {
  std::vector<float> samples;
  std::int64_t firstSample;
};
struct VideoItem {
  Picture picture;
  std::int64_t time;
};
struct FinishItem {};
using Item = std::variant<AudioItem, VideoItem, FinishItem>;

class FfmpegWriter final : public SegmentWriter {
 public:
  explicit FfmpegWriter(const WriterSettings& settings) : settings_(settings) {
    if (settings.video) {
      pool_ = std::make_unique<PixelBufferPool>(
          PixelBufferPool::Config{.maxBuffers = settings.videoQueueLimit + 4});
    }
  }

  ~FfmpegWriter() override {
    stopThread();
    release();
  }

  void setOnSegment(OnSegment onSegment) override { onSegment_ = std::move(onSegment); }

  bool start() override {
    PINDREL_DCHECK(status_.load() == WriterStatus::unknown, "start() is called once");
    if (!open()) {
      release();
      return false;
    }
    status_ = WriterStatus::writing;
    if (!settings_.video) {
      handOut();  // the initialization segment
      return true;
    }
    thread_ = std::thread([this] {
      nameThisThread("media.writer");
      run();
    });
    return true;
  }

  WriterStatus status() const override { return status_.load(); }

  std::optional<WriterError> error() const override {
    MutexLock lock(errorMutex_);
    return error_;
  }

  bool readyForAudio() const override {
    MutexLock lock(queueMutex_);
    return queuedSamples_ < audioLimitSamples();
  }

  bool appendAudio(std::span<const float> samples, std::int64_t firstSample) override {
    if (status_.load() != WriterStatus::writing || samples.empty()) return false;
    if (!settings_.video) {
      {
        MutexLock lock(queueMutex_);
        if (closing_) return false;
      }
      encodeAudio(samples, firstSample);
      return true;
    }
    MutexLock lock(queueMutex_);
    if (closing_ || queuedSamples_ >= audioLimitSamples()) return false;
    queuedSamples_ += static_cast<std::int64_t>(samples.size());
    items_.emplace_back(AudioItem{{samples.begin(), samples.end()}, firstSample});
    queueChanged_.notify_one();
    return true;
  }

  std::optional<std::int64_t> audioEncodesAt() const override {
    if (settings_.video || status_.load() != WriterStatus::writing) return std::nullopt;
    // feedFifo encodes once the buffer holds a burst, and a burst takes every whole frame.
    return audioFramed_ + kAacFramesPerBurst * kAacFrame;
  }

  bool readyForVideo() const override {
    if (!settings_.video) return false;
    MutexLock lock(queueMutex_);
    return queuedFrames_ < settings_.videoQueueLimit;
  }

  bool appendVideo(Picture picture, std::int64_t time) override {
    if (!settings_.video || status_.load() != WriterStatus::writing || !picture) return false;
    PINDREL_DCHECK(picture->width() == kVideoWidth && picture->height() == kVideoHeight,
                   "pictures come in the writer's size");
    if (picture->width() != kVideoWidth || picture->height() != kVideoHeight) return false;
    MutexLock lock(queueMutex_);
    if (closing_ || queuedFrames_ >= settings_.videoQueueLimit) return false;
    ++queuedFrames_;
    items_.emplace_back(VideoItem{std::move(picture), time});
    queueChanged_.notify_one();
    return true;
  }

  void finish() override {
    if (!closeOnce(false)) return;
    if (thread_.joinable()) {
      thread_.join();
    } else if (status_.load() == WriterStatus::writing && finishStream()) {
      status_ = WriterStatus::completed;
    }
  }

  PixelBufferPool* pixelBufferPool() override { return pool_.get(); }

 private:
  std::int64_t audioLimitSamples() const {
    return static_cast<std::int64_t>(settings_.audioQueueLimit.count()) * kSampleRate / 1000;
  }

  // --- failure -----------------------------------------------------------------------------

  bool fail(const std::string& step, int code, std::string message = {}) {
    {
      MutexLock lock(errorMutex_);
      if (!error_) {
        error_ = WriterError{"FFmpeg", code, step, message.empty() ? ffmpegErrorText(code) : message};
      }
    }
    status_ = WriterStatus::failed;
    return false;
  }

  // --- opening -----------------------------------------------------------------------------

  bool open() {
    int rc = avformat_alloc_output_context2(&format_, nullptr, "mp4", nullptr);
    if (rc < 0 || format_ == nullptr) return fail("create mp4 muxer", rc);

    // Track order: video before sound.
    if (settings_.video && !openVideo()) return false;
    if (!openAudio()) return false;

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (buffer == nullptr) return fail("allocate output buffer", AVERROR(ENOMEM));
    io_ = avio_alloc_context(buffer, kIoBufferSize, 1, this, nullptr, &FfmpegWriter::writeBytes,
                             nullptr);
    if (io_ == nullptr) {
      av_free(buffer);
      return fail("create output context", AVERROR(ENOMEM));
    }
    format_->pb = io_;
    format_->flags |= AVFMT_FLAG_CUSTOM_IO;

    AVDictionary* options = nullptr;
    av_dict_set(&options, "movflags", "empty_moov+default_base_moof+frag_custom+skip_trailer", 0);
    rc = avformat_write_header(format_, &options);
    av_dict_free(&options);
    if (rc < 0) return fail("write stream header", rc);
    avio_flush(io_);  // the initialization segment, handed out first by the thread

    packet_ = av_packet_alloc();
    if (packet_ == nullptr) return fail("allocate packet", AVERROR(ENOMEM));
    return true;
  }

  bool openVideo() {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (codec == nullptr) return fail("find H.264 encoder", AVERROR_ENCODER_NOT_FOUND, "libx264 missing");
    video_ = avcodec_alloc_context3(codec);
    if (video_ == nullptr) return fail("create video encoder", AVERROR(ENOMEM));
    video_->width = kVideoWidth;
    video_->height = kVideoHeight;
    video_->pix_fmt = AV_PIX_FMT_YUV420P;
    video_->time_base = kVideoTimeBase;
    video_->framerate = AVRational{settings_.expectedFrameRate, 1};
    video_->bit_rate = settings_.videoBitRate;
    video_->max_b_frames = 0;
    // A floor on the quantizer: a still window needs no more bits than this gives it, and the
    // encoder would otherwise spend the whole rate (and its time) on invisible detail.
    video_->qmin = 20;
    // Key frames are forced by time below; the encoder's own interval only backs them up.
    video_->gop_size = settings_.expectedFrameRate * 10;
    video_->thread_count = std::clamp(settings_.videoThreads, 1, 2);
    video_->color_range = AVCOL_RANGE_MPEG;
    video_->colorspace = AVCOL_SPC_SMPTE170M;
    video_->color_primaries = AVCOL_PRI_SMPTE170M;
    video_->color_trc = AVCOL_TRC_SMPTE170M;
    video_->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    // ultrafast switches off CABAC and the 8x8 transform and so gives Constrained Baseline;
    // superfast is the fastest preset that keeps High.
    av_opt_set(video_->priv_data, "preset", "superfast", 0);
    av_opt_set(video_->priv_data, "tune", "zerolatency", 0);
    av_opt_set(video_->priv_data, "profile", "high", 0);
    av_opt_set(video_->priv_data, "forced-idr", "1", 0);
    // Cuts and key frames are placed by time, not by scene; psychovisual tuning and weighted
    // prediction cost a tenth of the encoder's time and do little for a window's picture.
    av_opt_set(video_->priv_data, "x264-params", "scenecut=0:psy=0:weightp=0", 0);
    int rc = avcodec_open2(video_, codec, nullptr);
    if (rc < 0) return fail("open video encoder", rc);

    videoStream_ = avformat_new_stream(format_, nullptr);
    if (videoStream_ == nullptr) return fail("add video track", AVERROR(ENOMEM));
    videoStream_->time_base = kVideoTimeBase;
    rc = avcodec_parameters_from_context(videoStream_->codecpar, video_);
    if (rc < 0) return fail("describe video track", rc);

    videoFrame_ = av_frame_alloc();
    if (videoFrame_ == nullptr) return fail("allocate video frame", AVERROR(ENOMEM));
    videoFrame_->format = AV_PIX_FMT_YUV420P;
    videoFrame_->width = kVideoWidth;
    videoFrame_->height = kVideoHeight;
    videoFrame_->color_range = AVCOL_RANGE_MPEG;
    videoFrame_->colorspace = AVCOL_SPC_SMPTE170M;
    rc = av_frame_get_buffer(videoFrame_, 0);
    if (rc < 0) return fail("allocate video frame", rc);
    return true;
  }

  bool openAudio() {
    int rc = openMonoAacEncoder(&audio_, AacEncoderSettings{kSampleRate, settings_.audioBitRate, true});
    if (rc == AVERROR_ENCODER_NOT_FOUND) return fail("find AAC encoder", rc, "aac missing");
    if (rc < 0) return fail(audio_ == nullptr ? "create audio encoder" : "open audio encoder", rc);

    audioStream_ = avformat_new_stream(format_, nullptr);
    if (audioStream_ == nullptr) return fail("add audio track", AVERROR(ENOMEM));
    audioStream_->time_base = kAudioTimeBase;
    rc = avcodec_parameters_from_context(audioStream_->codecpar, audio_);
    if (rc < 0) return fail("describe audio track", rc);

    fifo_ = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, 1, kSampleRate);
    audioFrame_ = av_frame_alloc();
    if (fifo_ == nullptr || audioFrame_ == nullptr) {
      return fail("allocate audio buffers", AVERROR(ENOMEM));
    }
    audioFrame_->format = AV_SAMPLE_FMT_FLTP;
    audioFrame_->sample_rate = kSampleRate;
    av_channel_layout_default(&audioFrame_->ch_layout, 1);
    audioFrame_->nb_samples = kAacFrame;
    rc = av_frame_get_buffer(audioFrame_, 0);
    if (rc < 0) return fail("allocate audio frame", rc);
    return true;
  }

  void release() {
    if (format_ != nullptr) {
      avformat_free_context(format_);
      format_ = nullptr;
    }
    if (io_ != nullptr) {
      av_freep(&io_->buffer);
      avio_context_free(&io_);
    }
    avcodec_free_context(&video_);
    avcodec_free_context(&audio_);
    av_frame_free(&videoFrame_);
    av_frame_free(&audioFrame_);
    av_packet_free(&packet_);
    if (fifo_ != nullptr) {
      av_audio_fifo_free(fifo_);
      fifo_ = nullptr;
    }
    audioWaiting_.clear();
    videoWaiting_.clear();
  }

  // Marks the writer closing, once; with a thread, queues its last item. True for the call that
  // closed it.
  bool closeOnce(bool abandon) {
    MutexLock lock(queueMutex_);
    if (closing_) return false;
    closing_ = true;
    abandon_ = abandon;
    if (thread_.joinable()) {
      items_.emplace_back(FinishItem{});
      queueChanged_.notify_one();
    }
    return true;
  }

  void stopThread() {
    bool abandoned = closeOnce(true);
    if (thread_.joinable()) {
      thread_.join();
    } else if (abandoned && status_.load() == WriterStatus::writing) {
      status_ = WriterStatus::cancelled;
    }
  }

  static int writeBytes(void* opaque, std::uint8_t* bytes, int count) {
    auto* self = static_cast<FfmpegWriter*>(opaque);
    self->pending_.insert(self->pending_.end(), bytes, bytes + count);
    return count;
  }

  // --- the writer's thread -----------------------------------------------------------------

  void run() {
    handOut();  // the initialization segment
    while (true) {
      Item item;
      bool abandon = false;
      {
        UniqueMutexLock lock(queueMutex_);
        queueChanged_.wait(lock.native(), [&]() REQUIRES(queueMutex_) { return !items_.empty(); });
        abandon = abandon_;
        item = std::move(items_.front());
        items_.pop_front();
        if (auto* audio = std::get_if<AudioItem>(&item)) {
          queuedSamples_ -= static_cast<std::int64_t>(audio->samples.size());
        } else if (std::holds_alternative<VideoItem>(item)) {
          --queuedFrames_;
        }
      }
      if (std::holds_alternative<FinishItem>(item)) {
        if (status_.load() == WriterStatus::writing && !abandon) {
          if (finishStream()) status_ = WriterStatus::completed;
        } else if (status_.load() == WriterStatus::writing) {
          status_ = WriterStatus::cancelled;
        }
        return;
      }
      if (status_.load() != WriterStatus::writing) continue;  // failed: drop what is queued
      if (auto* audio = std::get_if<AudioItem>(&item)) {
        encodeAudio(audio->samples, audio->firstSample);
      } else if (auto* video = std::get_if<VideoItem>(&item)) {
        encodeVideo(*video->picture, video->time);
      }
    }
  }

  void handOut() {
    if (pending_.empty()) return;
    std::vector<std::uint8_t> piece;
    piece.swap(pending_);
    if (onSegment_) onSegment_(std::move(piece));
  }

  // Sound.

  bool encodeAudio(std::span<const float> samples, std::int64_t firstSample) {
    const float* data = samples.data();
    std::int64_t count = static_cast<std::int64_t>(samples.size());
    std::int64_t fifoEnd = audioFramed_ + av_audio_fifo_size(fifo_);
    if (firstSample < fifoEnd) {  // overlaps what came before: keep only the new part
      std::int64_t skip = std::min(count, fifoEnd - firstSample);
      data += skip;
      count -= skip;
    } else if (firstSample > fifoEnd) {  // a gap: silence in its place
      static const std::vector<float> silence(kAacFrame, 0.0f);
      std::int64_t gap = firstSample - fifoEnd;
      while (gap > 0) {
        int part = static_cast<int>(std::min<std::int64_t>(gap, kAacFrame));
        if (!feedFifo(silence.data(), part)) return false;
        gap -= part;
      }
    }
    return count == 0 || feedFifo(data, static_cast<int>(count));
  }

  bool feedFifo(const float* samples, int count) {
    void* planes[1] = {const_cast<float*>(samples)};
    int rc = av_audio_fifo_write(fifo_, planes, count);
    if (rc < count) return fail("buffer sound", rc < 0 ? rc : AVERROR(ENOMEM));
    // With video the sound goes on frame by frame, so that the video never waits for it.
    if (!settings_.video && av_audio_fifo_size(fifo_) < kAacFramesPerBurst * kAacFrame) return true;
    while (av_audio_fifo_size(fifo_) >= kAacFrame) {
      if (!encodeAudioFrame(kAacFrame)) return false;
    }
    return true;
  }

  bool encodeAudioFrame(int count) {
    int rc = av_frame_make_writable(audioFrame_);
    if (rc < 0) return fail("prepare audio frame", rc);
    audioFrame_->nb_samples = count;
    void* planes[1] = {audioFrame_->data[0]};
    if (av_audio_fifo_read(fifo_, planes, count) < count) {
      return fail("read sound buffer", AVERROR_BUG);
    }
    audioFrame_->pts = audioFramed_;
    audioFramed_ += count;
    rc = avcodec_send_frame(audio_, audioFrame_);
    if (rc < 0) return fail("encode sound", rc);
    return receivePackets(audio_, false);
  }

  // Video.

  bool encodeVideo(const PixelBuffer& picture, std::int64_t time) {
    if (lastVideoTime_ && time <= *lastVideoTime_) return true;  // times only move forward
    int rc = av_frame_make_writable(videoFrame_);
    if (rc < 0) return fail("prepare video frame", rc);
    rc = libyuv::ARGBToI420(picture.data(), static_cast<int>(picture.bytesPerRow()),
                            videoFrame_->data[0], videoFrame_->linesize[0], videoFrame_->data[1],
                            videoFrame_->linesize[1], videoFrame_->data[2],
                            videoFrame_->linesize[2], kVideoWidth, kVideoHeight);
    if (rc != 0) return fail("convert picture", AVERROR(EINVAL), "libyuv refused the picture");
    videoFrame_->pts = time;
    videoFrame_->pict_type = forceKeyFrame(time) ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
    if (videoFrame_->pict_type == AV_PICTURE_TYPE_I) lastKeyTime_ = time;
    previousVideoTime_ = lastVideoTime_;
    lastVideoTime_ = time;
    rc = avcodec_send_frame(video_, videoFrame_);
    if (rc < 0) return fail("encode video", rc);
    return receivePackets(video_, false);
  }

  // Key frames by time: at the first frame at or after each cut point, and often enough that
  // none is more than the maximum apart, judging the next frame's time by the last gap.
  bool forceKeyFrame(std::int64_t time) const {
    if (!lastKeyTime_) return true;
    std::int64_t cut = segmentTicks(kVideoTimeBase);
    if (time / cut > *lastKeyTime_ / cut) return true;
    std::int64_t maxGap = settings_.maxKeyFrameInterval.count() * kVideoTimeScale / 1000;
    std::int64_t frameGap = lastVideoTime_ ? time - *lastVideoTime_ : 0;
    return time - *lastKeyTime_ + frameGap > maxGap;
  }

  std::int64_t segmentTicks(AVRational timeBase) const {
    return av_rescale_q(settings_.segmentInterval.count(), AVRational{1, 1}, timeBase);
  }
  std::int64_t segmentMicros() const { return segmentTicks(kMicros); }

  // Packets out of an encoder; `draining` after the end of its input.
  bool receivePackets(AVCodecContext* encoder, bool draining) {
    while (true) {
      int rc = avcodec_receive_packet(encoder, packet_);
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
      if (rc < 0) return fail(encoder == video_ ? "encode video" : "encode sound", rc);
      PacketPtr packet(av_packet_alloc());
      if (!packet) return fail("allocate packet", AVERROR(ENOMEM));
      av_packet_move_ref(packet.get(), packet_);
      if (encoder == video_) {
        // Hold each video packet until the next one tells its duration.
        if (!videoWaiting_.empty()) {
          AVPacket* before = videoWaiting_.back().get();
          before->duration = packet->pts - before->pts;
        }
        latestVideoMicros_ = av_rescale_q(packet->pts, kVideoTimeBase, kMicros);
        videoWaiting_.push_back(std::move(packet));
      } else {
        if (packet->duration <= 0) packet->duration = kAacFrame;
        latestAudioMicros_ =
            av_rescale_q(packet->pts + packet->duration, kAudioTimeBase, kMicros);
        audioWaiting_.push_back(std::move(packet));
      }
    }
    return draining || writeReady(false);
  }

  // Writes the waiting packets in time order, as far as both tracks have come; `final` once no
  // more packets will come.
  bool writeReady(bool final) {
    while (true) {
      AVPacket* video = nullptr;
      if (!videoWaiting_.empty() && (videoWaiting_.size() >= 2 || final)) {
        video = videoWaiting_.front().get();
      }
      AVPacket* audio = audioWaiting_.empty() ? nullptr : audioWaiting_.front().get();
      bool takeVideo;
      if (video != nullptr && audio != nullptr) {
        takeVideo = av_compare_ts(video->pts, kVideoTimeBase, audio->pts, kAudioTimeBase) <= 0;
      } else if (video != nullptr) {
        std::int64_t at = av_rescale_q(video->pts, kVideoTimeBase, kMicros);
        if (!final && latestAudioMicros_ < at && latestVideoMicros_ - latestAudioMicros_ < kMaxLeadMicros) {
          return true;  // the sound has not reached this frame yet
        }
        takeVideo = true;
      } else if (audio != nullptr) {
        std::int64_t at = av_rescale_q(audio->pts, kAudioTimeBase, kMicros);
        bool videoBehind = settings_.video && !final && latestVideoMicros_ < at;
        if (videoBehind && latestAudioMicros_ - std::max<std::int64_t>(latestVideoMicros_, 0) <
                               kMaxLeadMicros) {
          return true;  // sound waits for the video to reach its time
        }
        takeVideo = false;
      } else {
        return true;
      }
      if (!writePacket(takeVideo)) return false;
    }
  }

  bool writePacket(bool isVideo) {
    auto& waiting = isVideo ? videoWaiting_ : audioWaiting_;
    PacketPtr packet = std::move(waiting.front());
    waiting.pop_front();
    AVRational timeBase = isVideo ? kVideoTimeBase : kAudioTimeBase;
    bool cutsHere = isVideo ? (packet->flags & AV_PKT_FLAG_KEY) != 0 : !settings_.video;
    if (cutsHere) {
      std::int64_t at = av_rescale_q(packet->pts, timeBase, kMicros);
      if (at >= nextCutMicros_) {
        if (!cut()) return false;
        std::int64_t step = segmentMicros();
        nextCutMicros_ = (at / step + 1) * step;
      }
    }
    AVStream* stream = isVideo ? videoStream_ : audioStream_;
    packet->stream_index = stream->index;
    av_packet_rescale_ts(packet.get(), timeBase, stream->time_base);
    int rc = av_interleaved_write_frame(format_, packet.get());
    if (rc < 0) return fail("write packet", rc);
    return true;
  }

  // Ends the piece: everything written so far leaves as one piece.
  bool cut() {
    int rc = av_interleaved_write_frame(format_, nullptr);
    if (rc < 0) return fail("drain interleaver", rc);
    rc = av_write_frame(format_, nullptr);
    if (rc < 0) return fail("write fragment", rc);
    avio_flush(io_);
    handOut();
    return status_.load() == WriterStatus::writing;
  }

  bool finishStream() {
    // The sound left in the buffer goes out as whole frames and a last, shorter one.
    while (av_audio_fifo_size(fifo_) >= kAacFrame) {
      if (!encodeAudioFrame(kAacFrame)) return false;
    }
    int left = av_audio_fifo_size(fifo_);
    if (left > 0 && !encodeAudioFrame(left)) return false;
    int rc = avcodec_send_frame(audio_, nullptr);
    if (rc < 0) return fail("end sound", rc);
    if (!receivePackets(audio_, true)) return false;
    if (video_ != nullptr) {
      rc = avcodec_send_frame(video_, nullptr);
      if (rc < 0) return fail("end video", rc);
      if (!receivePackets(video_, true)) return false;
      if (!videoWaiting_.empty()) {
        // The last frame lasts as long as the one before it.
        AVPacket* last = videoWaiting_.back().get();
        std::int64_t gap = (lastVideoTime_ && previousVideoTime_)
                               ? *lastVideoTime_ - *previousVideoTime_
                               : kVideoTimeScale / settings_.expectedFrameRate;
        last->duration = std::max<std::int64_t>(gap, 1);
      }
    }
    if (!writeReady(true)) return false;
    rc = av_interleaved_write_frame(format_, nullptr);
    if (rc < 0) return fail("drain interleaver", rc);
    rc = av_write_frame(format_, nullptr);
    if (rc < 0) return fail("write fragment", rc);
    rc = av_write_trailer(format_);
    if (rc < 0) return fail("end stream", rc);
    avio_flush(io_);
    handOut();
    return true;
  }

  const WriterSettings settings_;
  std::unique_ptr<PixelBufferPool> pool_;
  OnSegment onSegment_;
  std::atomic<WriterStatus> status_{WriterStatus::unknown};
  mutable Mutex errorMutex_;
  std::optional<WriterError> error_ GUARDED_BY(errorMutex_);

  // The input queue. Lock order: queueMutex_ is never held while encoding.
  mutable Mutex queueMutex_;
  std::condition_variable queueChanged_;
  std::deque<Item> items_ GUARDED_BY(queueMutex_);
  std::int64_t queuedSamples_ GUARDED_BY(queueMutex_) = 0;
  std::size_t queuedFrames_ GUARDED_BY(queueMutex_) = 0;
  bool closing_ GUARDED_BY(queueMutex_) = false;
  bool abandon_ GUARDED_BY(queueMutex_) = false;  // read by the thread after the finish item
  std::thread thread_;

  // Everything below belongs to the writer's thread once it runs (without video, to the producer).
  AVFormatContext* format_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVCodecContext* video_ = nullptr;
  AVCodecContext* audio_ = nullptr;
  AVStream* videoStream_ = nullptr;
  AVStream* audioStream_ = nullptr;
  AVFrame* videoFrame_ = nullptr;
  AVFrame* audioFrame_ = nullptr;
  AVAudioFifo* fifo_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<std::uint8_t> pending_;  // bytes since the last cut
  std::int64_t audioFramed_ = 0;       // samples handed to the sound encoder
  std::optional<std::int64_t> lastVideoTime_;
  std::optional<std::int64_t> previousVideoTime_;
  std::optional<std::int64_t> lastKeyTime_;
  std::int64_t nextCutMicros_ = segmentMicros();
  std::int64_t latestVideoMicros_ = -1;  // time of the newest video packet
  std::int64_t latestAudioMicros_ = -1;  // end of the newest sound packet
  std::deque<PacketPtr> videoWaiting_;
  std::deque<PacketPtr> audioWaiting_;
};

}  // namespace

std::unique_ptr<SegmentWriter> makeSegmentWriter(const WriterSettings& settings) {
  routeFfmpegLog();
  return std::make_unique<FfmpegWriter>(settings);
}

}  // namespace pindrel::platform::media
