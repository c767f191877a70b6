/*
 * Delays the microphone, cancels the call's echo from it and lets a gate lower what is left. For
 * each block, process() feeds the canceller, passes the levels of the call and of the cancelled
 * microphone to EchoGate::answer, and applies the gain that nextGain derives from the answer. The
 * delay line, the gate's learning and the applied gain carry over between calls, so stretches must
 * arrive in recording order. logStats reports on the blocks counted since the previous line.
 */
#include "recording/echo_cleaner.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/runtime/check.h"
#include "recording/aec_bridge/pd_aec.h"
#include "common/log.h"

namespace pindrel::recording {
namespace {

static_assert(kEchoBlock == PD_AEC_BLOCK);

constexpr std::int64_t kBlocksPerStatsLine = 6000;  // 60 s of sound
constexpr float kQuietCall = 0.008f;
constexpr float kLearnableCall = 0.02f;
constexpr float kSpeechMargin = 2.5f;
constexpr float kSpeechFloor = 0.003f;
constexpr std::int64_t kRatioUpdateEvery = 25;

// Owns the bridge handle; copying is deleted so that pd_aec_destroy runs once for it.
class WebRtcCanceller final : public EchoCanceller {
 public:
  explicit WebRtcCanceller(pd_aec* handle) : handle_(handle) {}
  ~WebRtcCanceller() override { pd_aec_destroy(handle_); }
  WebRtcCanceller(const WebRtcCanceller&) = delete;
  WebRtcCanceller& operator=(const WebRtcCanceller&) = delete;

  void render(std::span<const float, kEchoBlock> far) override { pd_aec_render(handle_, far.data()); }
  void capture(std::span<float, kEchoBlock> near) override { pd_aec_capture(handle_, near.data()); }
  EchoStatistics statistics() override {
    EchoStatistics stats;
    pd_aec_stats(handle_, &stats.erleDb, &stats.delayMs);
    return stats;
  }

 private:
  pd_aec* handle_;
};

float rms(std::span<const float, kEchoBlock> block) {
  // Eight lanes so that the compiler can vectorise the sum without reordering rules.
  static_assert(kEchoBlock % 8 == 0);
  float lanes[8] = {};
  for (std::size_t i = 0; i < kEchoBlock; i += 8) {
    for (std::size_t l = 0; l < 8; ++l) lanes[l] += block[i + l] * block[i + l];
  }
  float sum = 0;
  for (float lane : lanes) sum += lane;
  return std::sqrt(sum / static_cast<float>(kEchoBlock));
}

// Presence alone counts: a switch set to 0 or to nothing is still on.
bool present(const char* name) { return std::getenv(name) != nullptr; }

// Fixed-point text that does not follow the process's locale.
std::string fixed(double value, int decimals) {
  // Fixed notation writes out every integer digit, so a value such as 1e100 does not fit and
  // becomes a question mark.
  char text[64];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return "?";
  return std::string(text, end);
}

}  // namespace

std::unique_ptr<EchoCanceller> makeWebRtcCanceller(std::chrono::milliseconds streamDelay) {
  PINDREL_DCHECK(streamDelay.count() >= std::numeric_limits<std::int32_t>::min() &&
                     streamDelay.count() <= std::numeric_limits<std::int32_t>::max(),
                 "stream delay out of range");
  pd_aec* handle = pd_aec_create(static_cast<std::int32_t>(streamDelay.count()));
  if (handle == nullptr) return nullptr;
  return std::make_unique<WebRtcCanceller>(handle);
}

std::chrono::milliseconds parseEchoDelay(std::optional<std::string_view> value) {
  if (!value || value->empty()) return kDefaultEchoDelay;
  std::string_view text = *value;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // from_chars itself takes no '+' and no blanks; a sign must be followed by a digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return kDefaultEchoDelay;
  std::int64_t magnitude = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  // Catches overflow and trailing characters: 250ms stops at the m and gives the default, while
  // +250 gives 250.
  if (ec != std::errc() || end != text.data() + text.size()) return kDefaultEchoDelay;
  // -0 passes as 0, whereas -5 falls back to the default.
  if (negative && magnitude != 0) return kDefaultEchoDelay;
  if (magnitude > kMaxEchoDelay.count()) return kDefaultEchoDelay;
  return std::chrono::milliseconds(magnitude);
}

EchoSwitches EchoSwitches::fromEnvironment() {
  return EchoSwitches{EchoCleaner::delayMs(), present("PINDREL_NO_AEC"), present("PINDREL_NO_GATE")};
}

// --- gate ---

EchoGate::EchoGate(bool off) : off_(off) { ratios_.fill(0.3f); }

// Compares the microphone with the loudest call block of the last 40 (400 ms), so that an echo
// trailing its sound is still measured against that sound.
float EchoGate::answer(float farLevel, float nearLevel) {
  farHistory_[farIndex_] = farLevel;
  farIndex_ = (farIndex_ + 1) % farHistory_.size();
  const float peak = *std::max_element(farHistory_.begin(), farHistory_.end());
  // The history is filled even when the gate is off, but nothing is learned, so echoRatio() stays
  // at 0.3.
  if (off_) return kOpen;
  if (peak <= kQuietCall) {
    // Ends a running hold, so once the call is louder again the microphone has to pass the
    // threshold anew.
    openHold_ = 0;
    return kOpen;
  }
  if (peak > kLearnableCall) {
    ratios_[ratioIndex_] = nearLevel / peak;
    ratioIndex_ = (ratioIndex_ + 1) % ratios_.size();
    ++ratioCount_;
    if (ratioCount_ % kRatioUpdateEvery == 0) {
      // Sorted in a copy because ratios_ must keep its ring order. The 600 entries start at 0.3,
      // so quieter echo shows only once it outnumbers them: after 300 lower ratios the middle
      // element is still 0.3, and the update at 325 is the first to give a learned value.
      auto sorted = ratios_;
      auto middle = sorted.begin() + sorted.size() / 2;
      std::nth_element(sorted.begin(), middle, sorted.end());
      echoRatio_ = std::max(0.001f, *middle);
    }
  }
  // With a ratio of 0.3 and a peak of 0.1 the threshold is 0.3 * 2.5 * 0.1 + 0.003 = 0.078, so
  // 0.08 counts as speech and 0.07 as echo. The floor matters when the learned ratio is tiny.
  if (nearLevel > echoRatio_ * kSpeechMargin * peak + kSpeechFloor) {
    openHold_ = kHoldBlocks;
    return kOpen;
  }
  // After the last speech block 19 more blocks (190 ms) stay open, which bridges short pauses.
  if (openHold_ >= 1) {
    --openHold_;
    return kOpen;
  }
  ++gatedBlocks_;
  return kClosed;
}

// Closing from 1 gives 0.55, 0.325, 0.2125 and so on; opening from 0.1 gives 0.415, then about
// 0.62.
float EchoGate::nextGain(float old, float target) {
  const float rate = target < old ? 0.5f : 0.35f;
  return old + (target - old) * rate;
}

// --- cleaner ---

std::chrono::milliseconds EchoCleaner::delayMs() {
  static const std::chrono::milliseconds delay = [] {
    const char* value = std::getenv("PINDREL_AEC_DELAY");
    // getenv returns null for an unset variable, and a string_view must not be built from null.
    return parseEchoDelay(value ? std::optional<std::string_view>(value) : std::nullopt);
  }();
  return delay;
}

EchoCleaner::EchoCleaner(Log& log)
    : EchoCleaner(log, EchoSwitches::fromEnvironment(), makeWebRtcCanceller) {}

EchoCleaner::EchoCleaner(Log& log, const EchoSwitches& switches,
                         const CancellerFactory& makeCanceller)
    : log_(log), aecOff_(switches.aecOff), gate_(switches.gateOff) {
  // The default 400 ms line makes this 260 ms.
  aec_ = makeCanceller(switches.delay - kStreamDelayMargin);
  if (aec_) {
    delaySamples_ = static_cast<std::size_t>(switches.delay.count()) * kSamplesPerMs;
    // The line starts full of silence (19200 zeros for 400 ms). Each stretch then adds as many
    // samples as it uses, which keeps the microphone late by exactly this amount.
    pending_.assign(delaySamples_, 0.0f);
    log_.write("Echo cleaner: on (Google WebRTC AEC3), only for the recording");
  } else {
    log_.write("Echo cleaner: not available — recording without it");
  }
}

EchoCleaner::~EchoCleaner() = default;

std::vector<float> EchoCleaner::process(std::span<const float> call, std::span<const float> mic) {
  PINDREL_DCHECK(call.size() == mic.size(), "the two stretches differ in length");
  if (!aec_) return std::vector<float>(mic.begin(), mic.end());
  const std::size_t n = call.size();
  pending_.insert(pending_.end(), mic.begin(), mic.end());
  std::vector<float> out(n, 0.0f);
  // Taken after the insert, which may move the buffer.
  float* const delayed = pending_.data() + pendingStart_;
  for (std::size_t o = 0; o + kEchoBlock <= n; o += kEchoBlock) {
    std::span<const float, kEchoBlock> far(call.data() + o, kEchoBlock);
    std::span<float, kEchoBlock> near(delayed + o, kEchoBlock);
    // With the canceller switched off, the delay and the gate still apply.
    if (!aecOff_) {
      aec_->render(far);
      aec_->capture(near);
    }
    // Measured after capture() has changed the block in place, so the gate judges what the
    // canceller left over.
    const float target = gate_.answer(rms(far), rms(near));
    const float old = gateGain_;
    const float gain = EchoGate::nextGain(old, target);
    gateGain_ = gain;
    // The ramp starts at the previous block's gain and stops one step short of the new one, where
    // the next block begins, so the gain does not jump at block borders.
    const float step = (gain - old) / static_cast<float>(kEchoBlock);
    for (std::size_t j = 0; j < kEchoBlock; ++j) {
      out[o + j] = (old + step * static_cast<float>(j)) * near[j];
    }
  }
  // The used front is dropped only once it outgrows the delay line, not on every call: each drop
  // moves the whole line.
  pendingStart_ += n;
  // At 400 ms and stretches of 2400 samples this happens every eighth call. The ten-block minimum
  // serves short delays: with a delay of 0 the line would otherwise be trimmed on each call.
  if (pendingStart_ >= std::max(delaySamples_, kEchoBlock * 10)) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingStart_));
    pendingStart_ = 0;
  }
  frames_ += static_cast<std::int64_t>(n / kEchoBlock);
  if (frames_ - lastLog_ >= kBlocksPerStatsLine) logStats(false);
  return out;
}

void EchoCleaner::logStats(bool final) {
  if (!aec_) return;
  const std::int64_t blocks = frames_ - lastLog_;
  lastLog_ = frames_;
  const EchoStatistics stats = aec_->statistics();
  // 1500 gated blocks out of 6000 give 25 %. The lower bound of 1 avoids a division by zero when
  // the final line directly follows a periodic one.
  const double muted =
      static_cast<double>(gate_.gatedBlocks()) / static_cast<double>(std::max<std::int64_t>(blocks, 1)) * 100.0;
  log_.write(echoStatsLine(final, stats, muted, gate_.echoRatio()));
  // An unknown delay (-1) raises no warning, nor does a learned echo level of 0.05 or less.
  if (!final && stats.delayMs >= 0 && stats.delayMs <= 7 && gate_.echoRatio() > 0.05f) {
    log_.write(
        "Echo cleaner: echo seems to arrive earlier than the window covers — tell the developer");
  }
  // Restarted along with lastLog_, so that both counts cover the same stretch in the next line;
  // the learned ratio is kept.
  gate_.resetGatedBlocks();
}

std::string echoStatsLine(bool final, const EchoStatistics& stats, double mutedPercent,
                          float echoRatio) {
  std::string line = "Echo cleaner";
  if (final) line += " (end)";
  line += ": echo reduced by " + fixed(stats.erleDb, 0) + " dB, delay " +
          std::to_string(stats.delayMs) + " ms; mic muted as echo " + fixed(mutedPercent, 0) +
          "% of the time (echo level " + fixed(echoRatio, 3) + ")";
  return line;
}

}  // namespace pindrel::recording
