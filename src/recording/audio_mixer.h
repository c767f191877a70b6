#pragma once
// Joins a recording's two mono 48 kHz streams into the one stream of the live file: stream a is
// the call's sound, stream b the microphone. Pieces of any length arrive from the two track
// writers; the mixer keeps the streams aligned by sample count, passes whole 10 ms blocks of both
// through the echo cleaner, adds the call and the cleaned microphone, clips the sum to [-1, 1]
// and hands each mixed block, with the index of its first sample (its time in the live file), to
// `onMixed`.
//
// A stream that has stalled (it delivered nothing for more than 2 s) while the other leads it by
// more than 2 s is padded with silence up to 1 s behind, so the live file keeps flowing while a
// capture stalls. The stalled stream's track writer later fills the same time with silence of its
// own when the stream resumes; the mixer remembers what it padded and drops that much of the
// silence that comes first after the stall, so the streams stay aligned instead of the stalled
// one staying late for the rest of the call. Sound is never dropped: the first non-silent sample
// cancels what is left of the debt.
//
// Padding is only right for a stream that lost time. So a stream that keeps delivering is not
// padded because the other runs ahead of it (a source that hands its sound over seconds at a
// time), and one that has delivered nothing yet is not padded because its first sound is late:
// its track writer places that sound on the recording's time line from the start, and padding
// would leave it late for the whole call. Either is padded all the same once the other leads by
// more than 10 s, which bounds what the mixer holds and keeps the live file going when a capture
// never delivers at all; one that never delivered counts as stalled from that first padding on.
//
// A push after which no drain can mix or pad (too little common material, whatever silence the
// queued samples pay debts with) does not wake the mixer's queue: its work waits, in order, for the
// next push that can, or for flush(). What is mixed, and when, stays as it was; the mixer only
// wakes about once a mix instead of once a push.
//
// Threading: pushCall and pushMic from any thread (they only queue); flush() from any thread but
// the mixer's queue, blocking until everything pushed before it is mixed; `onMixed` runs on the
// mixer's queue, must be set before the first push and must not block for long.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/runtime/dispatch.h"
#include "recording/echo_cleaner.h"

namespace pindrel::recording {

class AudioMixer {
 public:
  using MixedHandler = std::function<void(const std::vector<float>& samples, std::int64_t index)>;

  // Mixing waits for this much material common to both streams (50 ms).
  static constexpr std::size_t kMinimumMix = 2400;
  // A stream leading by more than this (2 s) gets the other padded, if the other stalled...
  static constexpr std::size_t kPadAbove = 96'000;
  // ...which it has after delivering nothing for longer than this...
  static constexpr platform::Duration kStalledAfter = std::chrono::seconds(2);
  // ...or whatever the other does, when the lead is more than this (10 s)...
  static constexpr std::size_t kPadAnywayAbove = 480'000;
  // ...until the other is this much (1 s) behind.
  static constexpr std::size_t kPadTo = 48'000;

  // Pure: whether a stream `lead` samples behind the other is padded, when it last delivered
  // `silentFor` ago (absent: it has delivered nothing yet).
  static bool padsLaggingStream(std::size_t lead, std::optional<platform::Duration> silentFor);

  // With a new echo cleaner from the environment's switches and WebRTC's canceller, writing to
  // `log`.
  AudioMixer(platform::Runtime& runtime, Log& log);
  // With the given echo cleaner.
  AudioMixer(platform::Runtime& runtime, std::unique_ptr<EchoCleaner> echo);
  ~AudioMixer();
  AudioMixer(const AudioMixer&) = delete;
  AudioMixer& operator=(const AudioMixer&) = delete;

  // Any thread.
  void pushCall(std::vector<float> samples);
  void pushMic(std::vector<float> samples);
  // Any thread but the mixer's queue: pads both streams (the echo cleaner's delay line too),
  // mixes everything left and writes the echo cleaner's final statistics line. Returns the length
  // of the whole mixed stream.
  platform::Duration flush();

  // Any thread: how far the microphone runs late in the mix (the echo cleaner's delay line); 0
  // without a canceller.
  platform::Duration micDelay() const;

  MixedHandler onMixed;

  // What the pushers know of the two streams (index 0 the call, 1 the microphone): their sizes
  // and silence debts after the last push that ran, and what was pushed since.
  struct Backlog {
    std::size_t size[2] = {0, 0};
    std::size_t debt[2] = {0, 0};
    std::size_t queued[2] = {0, 0};
    // A push with samples has come (run or queued), or the stream was padded: either way a
    // 2 s lead may pad it, once it stalled.
    bool delivered[2] = {false, false};
    int wakingPushes = 0;  // queued pushes that wake the mixer and have not run
  };
  // Pure: whether no drain, after every queued push is appended, can mix or pad.
  static bool drainCannotAct(const Backlog& backlog);

  struct State;

 private:
  void push(int stream, std::vector<float> samples);

  const platform::Clock& clock_;
  std::unique_ptr<State> state_;
  std::unique_ptr<platform::SerialQueue> queue_;  // last: destroyed first, running its work out
};

}  // namespace pindrel::recording
