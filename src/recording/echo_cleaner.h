#pragma once
// Removes the call's echo from the microphone before the two are mixed, in three stages, all in
// 10 ms blocks of 480 mono samples at 48 kHz:
//   1. a delay line holds the microphone back (400 ms by default) while the call goes on
//      undelayed, so that the echo always comes after the call sound it echoes;
//   2. WebRTC's echo canceller (AEC3), through the pd_aec_ bridge;
//   3. an echo gate that turns the microphone down to a tenth while only the call's echo is
//      heard, learning how loud the echo usually is relative to the call.
// Only the mixed recording is cleaned; the microphone's own track keeps the raw sound.
//
// Developer switches, from the environment: PINDREL_AEC_DELAY (the delay in ms, read once per
// process), PINDREL_NO_AEC (no block reaches the canceller), PINDREL_NO_GATE (gate always open).
//
// Threading: one EchoCleaner is used on one queue at a time (its mixer's); it may be created and
// destroyed on any thread.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace pindrel::recording {

inline constexpr std::size_t kEchoBlock = 480;
inline constexpr int kSamplesPerMs = 48;

struct EchoStatistics {
  double erleDb = -1.0;        // echo return loss enhancement; -1 when not known
  std::int32_t delayMs = -1;   // estimated echo delay; -1 when not known
  bool operator==(const EchoStatistics&) const = default;
};

// The canceller seam: WebRTC through the bridge, or a double in tests.
class EchoCanceller {
 public:
  virtual ~EchoCanceller() = default;
  // Feeds one far-end block; `far` is not changed.
  virtual void render(std::span<const float, kEchoBlock> far) = 0;
  // Cancels the echo from one near-end block in place.
  virtual void capture(std::span<float, kEchoBlock> near) = 0;
  virtual EchoStatistics statistics() = 0;
};

// Makes a canceller told the given stream delay; null when none can be made.
using CancellerFactory =
    std::function<std::unique_ptr<EchoCanceller>(std::chrono::milliseconds streamDelay)>;

// WebRTC's AEC3 through the pd_aec_ bridge; null when the module cannot be created.
std::unique_ptr<EchoCanceller> makeWebRtcCanceller(std::chrono::milliseconds streamDelay);

// The delay when PINDREL_AEC_DELAY is absent or unusable.
inline constexpr std::chrono::milliseconds kDefaultEchoDelay{400};
// The longest delay accepted: far beyond any echo path, and still a small delay line.
inline constexpr std::chrono::milliseconds kMaxEchoDelay{10'000};
// The canceller is told a stream delay this much shorter than the delay line.
inline constexpr std::chrono::milliseconds kStreamDelayMargin{140};

// PINDREL_AEC_DELAY's value as the cleaner reads it: the whole text a decimal integer with an
// optional sign, from 0 to kMaxEchoDelay; anything else (absent, blanks, other characters, a
// negative or too large number) gives kDefaultEchoDelay.
std::chrono::milliseconds parseEchoDelay(std::optional<std::string_view> value);

struct EchoSwitches {
  std::chrono::milliseconds delay = kDefaultEchoDelay;
  bool aecOff = false;   // PINDREL_NO_AEC
  bool gateOff = false;  // PINDREL_NO_GATE
  bool operator==(const EchoSwitches&) const = default;

  // The process's delay (read once) and the two presence switches as they are now.
  static EchoSwitches fromEnvironment();
};

// The gate's decision for one block, and the learning behind it.
class EchoGate {
 public:
  static constexpr float kOpen = 1.0f;
  static constexpr float kClosed = 0.1f;
  static constexpr int kHoldBlocks = 19;

  explicit EchoGate(bool off = false);

  // The gain the microphone should tend to for this block: kOpen or kClosed. `farLevel` and
  // `nearLevel` are the root mean squares of the call's and the (cancelled) microphone's block.
  float answer(float farLevel, float nearLevel);

  // One block's step of the applied gain towards `target`: half the distance when closing,
  // 35 % when opening.
  static float nextGain(float old, float target);

  float echoRatio() const { return echoRatio_; }
  int gatedBlocks() const { return gatedBlocks_; }
  void resetGatedBlocks() { gatedBlocks_ = 0; }

 private:
  bool off_;
  std::array<float, 40> farHistory_{};
  std::size_t farIndex_ = 0;
  float echoRatio_ = 0.3f;
  std::array<float, 600> ratios_;
  std::size_t ratioIndex_ = 0;
  std::int64_t ratioCount_ = 0;
  int openHold_ = 0;
  int gatedBlocks_ = 0;
};

class EchoCleaner {
 public:
  // The process's delay setting: PINDREL_AEC_DELAY parsed on first use.
  static std::chrono::milliseconds delayMs();

  // With the environment's switches and WebRTC's canceller; its lines go to `log`.
  explicit EchoCleaner(Log& log);
  // With the given switches and canceller factory (called once, with the delay less 140 ms).
  EchoCleaner(Log& log, const EchoSwitches& switches, const CancellerFactory& makeCanceller);
  ~EchoCleaner();
  EchoCleaner(const EchoCleaner&) = delete;
  EchoCleaner& operator=(const EchoCleaner&) = delete;

  // The cleaned, delayed microphone for one stretch. `call` and `mic` hold the same number of
  // samples, a whole number of kEchoBlock blocks. Without a canceller the microphone comes back
  // unchanged (no delay, no gate).
  std::vector<float> process(std::span<const float> call, std::span<const float> mic);

  // Writes the statistics line now; `final` marks the line written at the end of a recording.
  void logStats(bool final);

  // Samples the delay line holds back; 0 without a canceller.
  std::size_t delaySamples() const { return delaySamples_; }
  bool hasCanceller() const { return aec_ != nullptr; }
  const EchoGate& gate() const { return gate_; }

 private:
  Log& log_;
  std::size_t delaySamples_ = 0;
  std::unique_ptr<EchoCanceller> aec_;
  std::vector<float> pending_;     // the delay line from pendingStart_ on
  std::size_t pendingStart_ = 0;  // samples at the front already processed
  std::int64_t frames_ = 0;
  std::int64_t lastLog_ = 0;
  bool aecOff_ = false;
  EchoGate gate_;
  float gateGain_ = 1.0f;
};

// The statistics line's text (pure).
std::string echoStatsLine(bool final, const EchoStatistics& stats, double mutedPercent,
                          float echoRatio);

}  // namespace pindrel::recording
