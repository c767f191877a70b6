#pragma once
// The media layer: pictures shared by reference, and a writer that encodes mono 48 kHz sound and
// 1280 × 720 BGRA pictures into a fragmented MP4 that leaves in pieces while it is made.
//
// Pieces: the first is the initialization segment (ftyp + moov); every later one is one fragment
// (moof + mdat) of about `segmentInterval`. Concatenated in the order handed out they form a
// playable file at every moment.
//
// Threading: a writer has one producer at a time (the owner's serial queue) that calls the
// appends, the ready checks and finish(); status() and error() may be read from any thread. With
// video, encoding and muxing run on the writer's own thread, which also hands out the pieces, one
// at a time, in order; without video they run in the producer's calls, which hand out the pieces
// (the initialization segment in start()).
// Appends never wait: a full input is "not ready" and the caller drops what it wanted to append.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"

namespace pindrel::platform::media {

inline constexpr int kVideoWidth = 1280;
inline constexpr int kVideoHeight = 720;
inline constexpr int kSampleRate = 48000;
// Video times are counted in this many ticks a second.
inline constexpr std::int64_t kVideoTimeScale = 600;

// A picture of 32-bit pixels in the byte order blue, green, red, alpha, rows `bytesPerRow()`
// apart. Whoever takes one from a pool fills it and then hands it on as a `Picture`; from then on
// nobody writes it, so any number of holders may read it at once.
class PixelBuffer {
 public:
  int width() const { return width_; }
  int height() const { return height_; }
  std::size_t bytesPerRow() const { return static_cast<std::size_t>(width_) * 4; }
  std::size_t byteCount() const { return bytesPerRow() * static_cast<std::size_t>(height_); }
  std::uint8_t* data() { return bytes_; }
  const std::uint8_t* data() const { return bytes_; }
  // Every pixel opaque black (0, 0, 0, 255).
  void fillBlack();

 private:
  friend class PixelBufferPool;
  PixelBuffer(int width, int height, std::uint8_t* bytes)
      : width_(width), height_(height), bytes_(bytes) {}
  int width_;
  int height_;
  std::uint8_t* bytes_;
};

using Picture = std::shared_ptr<const PixelBuffer>;

// A small set of same-sized pixel buffers that are reused instead of allocated per frame. A
// buffer goes back to the pool when its last holder lets go of it, even after the pool itself is
// gone (it is then freed). Any thread.
class PixelBufferPool {
 public:
  struct Config {
    int width = kVideoWidth;
    int height = kVideoHeight;
    // At most this many buffers are out at once; freed buffers up to this count are kept.
    std::size_t maxBuffers = 16;
  };

  explicit PixelBufferPool(Config config);
  PixelBufferPool() : PixelBufferPool(Config{}) {}
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // A buffer to fill; its content is whatever it held last. Null when `maxBuffers` are out (the
  // caller drops its frame) or memory runs out.
  std::shared_ptr<PixelBuffer> take();
  // Buffers out now.
  std::size_t inUse() const;
  const Config& config() const { return config_; }

  struct State;

 private:
  Config config_;
  std::shared_ptr<State> state_;
};

// 0 not yet started, 1 writing, 2 completed, 3 failed, 4 cancelled.
enum class WriterStatus : int { unknown = 0, writing = 1, completed = 2, failed = 3, cancelled = 4 };

struct WriterError {
  std::string domain;  // "FFmpeg", "x264", ...
  int code = 0;        // the library's error number
  std::string step;    // what the writer was doing
  std::string message; // the library's own text

  // Domain, code and details, for the log: "FFmpeg error -22 in open video encoder: Invalid argument".
  std::string fullDescription() const;
  // The short text: the message, or the step when there is none.
  std::string localizedDescription() const;
};

struct WriterSettings {
  bool video = false;
  std::chrono::seconds segmentInterval{6};
  int audioBitRate = 96000;
  int videoBitRate = 900000;
  int expectedFrameRate = 30;
  // Key frames are forced by time: none more than this apart.
  std::chrono::milliseconds maxKeyFrameInterval{2000};
  // How much of each input may wait for the encoder before the input is not ready.
  std::chrono::milliseconds audioQueueLimit{2000};
  std::size_t videoQueueLimit = 8;
  // Encoder threads for video: one or two (more cost twice the CPU for a 720p picture).
  int videoThreads = 1;
};

class SegmentWriter {
 public:
  using OnSegment = std::function<void(std::vector<std::uint8_t> bytes)>;
  virtual ~SegmentWriter() = default;

  // Producer, before start(). Receives every piece on the writer's thread (without video, on the
  // producer's).
  virtual void setOnSegment(OnSegment onSegment) = 0;
  // Producer. Opens the encoders and the stream at media time 0; hands out the initialization
  // segment. On failure returns false, with status failed and error() set.
  virtual bool start() = 0;

  // Any thread.
  virtual WriterStatus status() const = 0;
  virtual std::optional<WriterError> error() const = 0;

  // Producer. Sound: mono float samples; `firstSample` is the index of the first one at 48 kHz,
  // so its time is firstSample / 48 000 s. A gap before it becomes silence; samples at or before
  // what was already appended are dropped.
  virtual bool readyForAudio() const = 0;
  // Returns false when the sound was not taken (not writing, or not ready).
  virtual bool appendAudio(std::span<const float> samples, std::int64_t firstSample) = 0;
  // Producer. Where the sound handed in must reach (the index after its last sample) before the
  // writer encodes any of it: sound that ends short of it only waits in the writer's buffer, so
  // no piece, failure or other effect can come of taking it later. Absent when any sound may be
  // encoded as it comes (with video the encoder takes it frame by frame on its own thread).
  virtual std::optional<std::int64_t> audioEncodesAt() const { return std::nullopt; }

  // Producer. Pictures of kVideoWidth × kVideoHeight at `time` ticks of kVideoTimeScale; each
  // time later than the one before. Only with video.
  virtual bool readyForVideo() const = 0;
  virtual bool appendVideo(Picture picture, std::int64_t time) = 0;

  // Producer. Closes both inputs, waits until everything taken is encoded and the last pieces
  // are handed out, then leaves status completed. Returns at once when not writing.
  virtual void finish() = 0;

  // Pictures of the writer's size for the producer to fill; null without video.
  virtual PixelBufferPool* pixelBufferPool() = 0;
};

using SegmentWriterFactory = std::function<std::unique_ptr<SegmentWriter>(const WriterSettings&)>;

// The real writer, on FFmpeg: AAC through the native encoder, H.264 High through libx264.
std::unique_ptr<SegmentWriter> makeSegmentWriter(const WriterSettings& settings);

}  // namespace pindrel::platform::media
