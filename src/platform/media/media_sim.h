#pragma once
// A scripted stand-in for the media writer, for tests of what sits on top of it: it records what
// it is given, hands out the pieces a test asks for, and fails or turns "not ready" on request.
// Any thread; pieces it hands out reach the writer's receiver on the thread that asked for them.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/media/media.h"

namespace pindrel::platform::media {

class SimulatedMedia {
 public:
  struct AudioBlock {
    std::int64_t firstSample;
    std::vector<float> samples;
  };
  struct VideoFrame {
    std::int64_t time;  // ticks of kVideoTimeScale
    Picture picture;
  };

  SimulatedMedia();
  ~SimulatedMedia();
  SimulatedMedia(const SimulatedMedia&) = delete;
  SimulatedMedia& operator=(const SimulatedMedia&) = delete;

  // Makes writers that report to this object (one at a time).
  SegmentWriterFactory factory();

  // Scripting.
  // The next start() fails, with this error or none.
  void failStart(std::optional<WriterError> error);
  void fail(WriterError error);       // the writer leaves writing now
  void setAudioReady(bool ready);
  void setVideoReady(bool ready);
  // Hands out one piece through the writer's receiver, on the calling thread.
  void emitSegment(std::vector<std::uint8_t> bytes);

  // What the writer was given.
  std::vector<AudioBlock> audio() const;
  std::vector<VideoFrame> video() const;
  std::optional<WriterSettings> settings() const;  // of the last writer made
  bool finishCalled() const;
  WriterStatus status() const;

  // Pieces that start() and finish() hand out.
  static std::vector<std::uint8_t> initBytes() { return {'i', 'n', 'i', 't'}; }
  static std::vector<std::uint8_t> lastBytes() { return {'l', 'a', 's', 't'}; }

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pindrel::platform::media
