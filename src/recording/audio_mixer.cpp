#include "recording/audio_mixer.h"

#include <algorithm>

#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

namespace {

using platform::SteadyTime;

platform::Duration samplesDuration(std::int64_t samples) {
  using Samples = std::chrono::duration<std::int64_t, std::ratio<1, kSamplesPerMs * 1000>>;
  return std::chrono::duration_cast<platform::Duration>(Samples(samples));
}

// One input stream: samples waiting to be mixed, how much silence the mixer inserted for it
// during a stall that the stream's own late silence will cover again, and since when it is
// silent: its last delivery or, for one that never delivered, its first padding (from then on it
// counts as stalled, so the live file goes on flowing close behind the other stream).
struct Stream {
  std::vector<float> samples;
  std::size_t paddedAhead = 0;
  std::optional<SteadyTime> deliveredAt;

  // `at`: when the samples were pushed.
  void append(const std::vector<float>& incoming, SteadyTime at) {
    if (!incoming.empty()) deliveredAt = at;
    auto from = incoming.begin();
    while (paddedAhead > 0 && from != incoming.end() && *from == 0.0f) {
      ++from;
      --paddedAhead;
    }
    // Sound before the debt is paid: the stream did not fill the stall itself. Keep every
    // sample and let it stay late rather than lose what it recorded.
    if (from != incoming.end()) paddedAhead = 0;
    samples.insert(samples.end(), from, incoming.end());
  }

  // Pads this stream, at `now`, when `other` leads it as the stall rule says.
  void catchUpWith(const Stream& other, SteadyTime now) {
    if (other.samples.size() <= samples.size()) return;
    const std::size_t lead = other.samples.size() - samples.size();
    std::optional<platform::Duration> silentFor;
    if (deliveredAt) silentFor = now - *deliveredAt;
    if (!AudioMixer::padsLaggingStream(lead, silentFor)) return;
    const std::size_t pad = lead - AudioMixer::kPadTo;
    samples.resize(samples.size() + pad, 0.0f);
    paddedAhead += pad;
    if (!deliveredAt) deliveredAt = now;
  }

  void drop(std::size_t n) {
    samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(n));
  }
};

}  // namespace

struct AudioMixer::State {
  State(AudioMixer& mixer, std::unique_ptr<EchoCleaner> cleaner)
      : owner(mixer), echo(std::move(cleaner)) {}

  AudioMixer& owner;
  std::unique_ptr<EchoCleaner> echo;
  Stream a;  // the call
  Stream b;  // the microphone
  std::int64_t produced = 0;

  // Held while a push is queued, so that the queue's order is the backlog's.
  platform::Mutex backlogLock;
  Backlog backlog GUARDED_BY(backlogLock);

  Stream& stream(int index) { return index == 0 ? a : b; }

  // On the queue, after a push's work (`appended` samples) or a flush.
  void published(int index, std::size_t appended, bool woke) {
    platform::MutexLock lock(backlogLock);
    if (index >= 0) backlog.queued[index] -= appended;
    if (woke) --backlog.wakingPushes;
    backlog.size[0] = a.samples.size();
    backlog.size[1] = b.samples.size();
    backlog.debt[0] = a.paddedAhead;
    backlog.debt[1] = b.paddedAhead;
    backlog.delivered[0] = backlog.delivered[0] || a.deliveredAt;
    backlog.delivered[1] = backlog.delivered[1] || b.deliveredAt;
  }

  // `now`: when the push that drains was made.
  void drain(SteadyTime now) {
    b.catchUpWith(a, now);
    a.catchUpWith(b, now);
    const std::size_t common = std::min(a.samples.size(), b.samples.size());
    const std::size_t n = common / kEchoBlock * kEchoBlock;
    if (n >= kMinimumMix) mix(n);
  }

  void mix(std::size_t n) {
    std::span<const float> call(a.samples.data(), n);
    std::vector<float> out = echo->process(call, std::span<const float>(b.samples.data(), n));
    for (std::size_t i = 0; i < n; ++i) out[i] = std::clamp(call[i] + out[i], -1.0f, 1.0f);
    a.drop(n);
    b.drop(n);
    if (owner.onMixed) owner.onMixed(out, produced);
    produced += static_cast<std::int64_t>(n);
  }

  void flush() {
    const std::size_t m = std::max(a.samples.size(), b.samples.size());
    const std::size_t wanted = m + echo->delaySamples();
    const std::size_t total = (wanted + kEchoBlock - 1) / kEchoBlock * kEchoBlock;
    if (total == 0) return;
    a.samples.resize(total, 0.0f);
    b.samples.resize(total, 0.0f);
    mix(total);
    echo->logStats(true);
  }
};

bool AudioMixer::padsLaggingStream(std::size_t lead, std::optional<platform::Duration> silentFor) {
  if (lead > kPadAnywayAbove) return true;
  return lead > kPadAbove && silentFor && *silentFor > kStalledAfter;
}

bool AudioMixer::drainCannotAct(const Backlog& backlog) {
  std::size_t most[2], least[2], padAbove[2];
  for (int i = 0; i < 2; ++i) {
    most[i] = backlog.size[i] + backlog.queued[i];
    // Queued silence may pay the stream's debt instead of lengthening it.
    least[i] = most[i] - std::min(backlog.debt[i], backlog.queued[i]);
    // The least lead at which stream i may be padded; whether it stalled is the drain's to see.
    padAbove[i] = backlog.delivered[i] ? kPadAbove : kPadAnywayAbove;
  }
  return std::min(most[0], most[1]) < kMinimumMix && most[0] <= least[1] + padAbove[1] &&
         most[1] <= least[0] + padAbove[0];
}

AudioMixer::AudioMixer(platform::Runtime& runtime, Log& log)
    : AudioMixer(runtime, std::make_unique<EchoCleaner>(log)) {}

AudioMixer::AudioMixer(platform::Runtime& runtime, std::unique_ptr<EchoCleaner> echo)
    : clock_(runtime.clock()),
      state_(std::make_unique<State>(*this, std::move(echo))),
      queue_(runtime.makeQueue("pindrel.mixer")) {}

AudioMixer::~AudioMixer() { queue_.reset(); }

void AudioMixer::pushCall(std::vector<float> samples) { push(0, std::move(samples)); }

void AudioMixer::pushMic(std::vector<float> samples) { push(1, std::move(samples)); }

void AudioMixer::push(int stream, std::vector<float> samples) {
  const SteadyTime at = clock_.steadyNow();
  platform::MutexLock lock(state_->backlogLock);
  Backlog& backlog = state_->backlog;
  backlog.queued[stream] += samples.size();
  if (!samples.empty()) backlog.delivered[stream] = true;
  // Behind a push that wakes the mixer the sizes are not known until it ran: wake as well.
  const bool wakes = backlog.wakingPushes > 0 || !drainCannotAct(backlog);
  if (wakes) ++backlog.wakingPushes;
  auto work = [state = state_.get(), stream, wakes, at, samples = std::move(samples)] {
    state->stream(stream).append(samples, at);
    state->drain(at);
    state->published(stream, samples.size(), wakes);
  };
  if (wakes) {
    queue_->async(std::move(work));
  } else {
    queue_->asyncLazily(std::move(work));
  }
}

platform::Duration AudioMixer::flush() {
  std::int64_t produced = 0;
  queue_->sync([this, &produced] {
    state_->flush();
    state_->published(-1, 0, false);
    produced = state_->produced;
  });
  return samplesDuration(produced);
}

platform::Duration AudioMixer::micDelay() const {
  // Fixed when the echo cleaner is made, so it is read without the queue.
  return samplesDuration(static_cast<std::int64_t>(state_->echo->delaySamples()));
}

}  // namespace pindrel::recording
