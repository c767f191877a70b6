// The microphone on the audio server, through libpulse's threaded main loop. Each engine has a
// connection of its own, so that one engine's stop can never hold up another's.

#include <pulse/pulseaudio.h>
#include <pulse/rtclock.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "platform/audio/audio_engine.h"
#include "platform/audio/sample_clock.h"
#include "platform/runtime/report.h"

namespace pindrel::platform::audio_engine {
namespace {

using namespace std::chrono_literals;

// How long the server may take to accept the connection or the stream.
constexpr pa_usec_t kServerTimeoutUsec = 5'000'000;

// A copy of what the server tells about one source, needed because libpulse's own record is valid
// only inside the callback that delivers it.
struct SourceInfo {
  std::string name;
  std::string master;  // the device a filter source reads, "" for a device
  std::uint32_t index = PA_INVALID_INDEX;
  pa_sample_spec spec{};
  pa_channel_map map{};
  bool monitor = false;
};

// A filter is known by its name alone. Monitors are refused because the monitor of the filter's
// sink can bear the same words, yet carries playback and not the microphone.
bool isEchoCancelSource(const SourceInfo& source) {
  return !source.monitor && source.name.find("echo-cancel") != std::string::npos;
}

// Turns libpulse's callbacks into the blocking set-up calls of InputEngine. The set-up calls take
// the loop's lock, start a request and sleep until a callback signals; once the stream runs, sound
// and changes arrive on the loop's thread, which holds the same lock while it calls back.
// inputFormat() must come before start(), since it alone settles which source is recorded. The tap
// and the change handler run under the lock, so they must not call back into the engine: libpulse
// forbids taking the lock on the loop's own thread.
class PulseInputEngine final : public InputEngine {
 public:
  explicit PulseInputEngine(const Clock& clock) : clock_(clock) {}

  ~PulseInputEngine() override {
    // The stream goes first, then its context, then the loop that serves both. The context's
    // callbacks are cleared before the disconnect so that its closing does not call into an engine
    // being destroyed.
    stop();
    if (!loop_) return;
    pa_threaded_mainloop_lock(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_set_subscribe_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
      context_ = nullptr;
    }
    // The loop must be stopped without the lock: stopping waits for its thread, which may need the
    // lock to finish.
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // Only checks that a filter exists and notes the wish; inputFormat() picks the filter, because
  // selectDevice() may still change the wanted device.
  void enableVoiceProcessing() override {
    Locked lock(*this);
    if (!connectLocked()) throw AudioEngineError("the audio server is not reachable");
    for (const SourceInfo& source : sourcesLocked()) {
      if (isEchoCancelSource(source)) {
        voiceProcessing_ = true;
        return;
      }
    }
    throw AudioEngineError("the audio server offers no echo-cancel filter");
  }

  // An unreachable server gives the same status as an unknown name. On failure chosen_ is left
  // untouched.
  Status selectDevice(const std::string& uid) override {
    Locked lock(*this);
    if (!connectLocked()) return kNoSuchDevice;
    for (const SourceInfo& source : sourcesLocked()) {
      if (!source.monitor && source.name == uid) {
        chosen_ = uid;
        return kOK;
      }
    }
    return kNoSuchDevice;
  }

  AudioFormat inputFormat() override {
    Locked lock(*this);
    // Forgets the earlier answer first, so that a failure here makes start() refuse instead of
    // recording from an outdated source.
    resolved_.reset();
    if (!connectLocked()) return {SampleType::float32, 0, 0, false};
    const std::string device = chosen_ ? *chosen_ : defaultSourceLocked();
    const std::vector<SourceInfo> sources = sourcesLocked();
    if (voiceProcessing_) {
      // The filter on the wanted device when there is one, else the first filter.
      for (const SourceInfo& source : sources) {
        if (!isEchoCancelSource(source)) continue;
        // The first filter is taken, then replaced only by one that reads the wanted device. With
        // filters on "usb" and then "builtin", and "builtin" wanted, the first is held until the
        // second replaces it; a later one on "builtin" changes nothing.
        if (!resolved_ || (source.master == device && resolved_->master != device)) {
          resolved_ = source;
        }
      }
    } else {
      for (const SourceInfo& source : sources) {
        // A default that is a monitor is not taken as a microphone, so the answer is then no
        // input.
        if (source.name == device && !source.monitor) resolved_ = source;
      }
    }
    if (!resolved_ || resolved_->spec.rate == 0 || resolved_->spec.channels == 0) {
      resolved_.reset();
      return {SampleType::float32, 0, 0, false};
    }
    return formatLocked();
  }

  void installTap(int frames, TapBlock block) override {
    Locked lock(*this);
    // At least one frame, since a block of no frames would keep the delivery loop in readLocked()
    // from ever advancing.
    tapFrames_ = std::max(frames, 1);
    tap_ = std::move(block);
  }

  void removeTap() override {
    Locked lock(*this);
    tap_ = nullptr;
  }

  void start() override {
    Locked lock(*this);
    if (!resolved_) throw AudioEngineError("no input to record from");
    if (!context_ || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      throw AudioEngineError("the audio server is not reachable");
    }
    // Kept for comparison: the server announces changes of many kinds, and only a different
    // default name counts as one here.
    defaultAtStart_ = defaultSourceLocked();
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, resolved_->spec.rate, resolved_->spec.channels};
    pa_channel_map map = resolved_->map;
    // A map that does not fit the channel count would make the stream's creation fail, so a
    // default layout takes its place.
    if (!pa_channel_map_valid(&map) || map.channels != spec.channels) {
      pa_channel_map_init_auto(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    }
    stream_ = pa_stream_new(context_, "Microphone", &spec, &map);
    if (!stream_) throw AudioEngineError(pa_strerror(pa_context_errno(context_)));
    pa_stream_set_state_callback(stream_, &PulseInputEngine::streamState, this);
    pa_stream_set_read_callback(stream_, &PulseInputEngine::streamRead, this);
    pa_stream_set_moved_callback(stream_, &PulseInputEngine::streamMoved, this);
    pa_stream_set_overflow_callback(stream_, &PulseInputEngine::streamOverflow, this);
    pa_buffer_attr attr;
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    // Asks for fragments of one tap block, in bytes: 4096 frames of stereo float are 4096 * 2 * 4
    // = 32768. The fields set to -1 leave the choice to the server.
    attr.fragsize = static_cast<std::uint32_t>(tapFrames_) * spec.channels * sizeof(float);
    // Adjusting the latency lets the server fit the device to that fragment size. The two timing
    // flags keep the latency known locally, so that readLocked() can ask for it without waiting
    // for the server.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                PA_STREAM_AUTO_TIMING_UPDATE |
                                                PA_STREAM_INTERPOLATE_TIMING);
    // Readied before connecting, because the wait below gives up the lock and the first sound may
    // be read before start() returns.
    pending_.clear();
    sampleClock_.emplace(static_cast<double>(spec.rate));
    stopping_ = false;
    if (pa_stream_connect_record(stream_, resolved_->name.c_str(), &attr, flags) < 0) {
      // The text is copied before the stream is dropped, as later calls on the context may replace
      // its last error.
      std::string why = pa_strerror(pa_context_errno(context_));
      dropStreamLocked();
      throw AudioEngineError(why);
    }
    // The wait ends at any settled state, failure included, so readiness is checked separately. A
    // failure up to here is thrown and not reported as a change, because running_ is still false.
    if (!waitLocked([this] {
          pa_stream_state_t state = pa_stream_get_state(stream_);
          return state != PA_STREAM_CREATING && state != PA_STREAM_UNCONNECTED;
        }) ||
        pa_stream_get_state(stream_) != PA_STREAM_READY) {
      std::string why = pa_strerror(pa_context_errno(context_));
      dropStreamLocked();
      throw AudioEngineError(why);
    }
    sourceIndex_ = pa_stream_get_device_index(stream_);
    running_ = true;
    pa_context_set_subscribe_callback(context_, &PulseInputEngine::contextEvent, this);
    pa_operation* op = pa_context_subscribe(
        context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
  }

  void stop() override {
    // Without a loop nothing was ever started, and taking the lock would create one just to stop
    // it.
    if (!loop_) return;
    Locked lock(*this);
    // Taking the lock waits for a callback in progress, and dropping the stream removes its
    // callbacks, so no tap call follows. The context stays connected until the engine is
    // destroyed; its late events find running_ false and report nothing.
    stopping_ = true;
    running_ = false;
    dropStreamLocked();
  }

  void onConfigurationChange(std::function<void()> handler) override {
    Locked lock(*this);
    change_ = std::move(handler);
  }

 private:
  // Holds the loop's lock for one call and makes the loop on first use. If the loop cannot be
  // made, loop_ stays null and nothing is locked; connectLocked() then returns false, and start()
  // finds no resolved source and throws.
  struct Locked {
    explicit Locked(PulseInputEngine& e) : engine(e) {
      if (!engine.loop_) {
        engine.loop_ = pa_threaded_mainloop_new();
        if (engine.loop_) pa_threaded_mainloop_set_name(engine.loop_, "mic.pulse");
        if (engine.loop_ && pa_threaded_mainloop_start(engine.loop_) < 0) {
          pa_threaded_mainloop_free(engine.loop_);
          engine.loop_ = nullptr;
        }
      }
      if (engine.loop_) pa_threaded_mainloop_lock(engine.loop_);
    }
    ~Locked() {
      if (engine.loop_) pa_threaded_mainloop_unlock(engine.loop_);
    }
    PulseInputEngine& engine;
  };

  // With the loop locked: waits, woken by every callback, until `done` or the timeout.
  template <class Done>
  bool waitLocked(Done done) {
    timedOut_ = false;
    pa_time_event* timer = context_ ? pa_context_rttime_new(context_, pa_rtclock_now() +
                                                                          kServerTimeoutUsec,
                                                            &PulseInputEngine::timeout, this)
                                    : nullptr;
    while (!done() && !timedOut_) pa_threaded_mainloop_wait(loop_);
    if (timer && context_) {
      pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
      api->time_free(timer);
    }
    // Asked once more, so that an answer arriving together with the timeout still counts as
    // success.
    return done();
  }

  // Returns at once when the connection is ready; otherwise drops the old context and makes
  // another, since a failed context cannot be connected again.
  bool connectLocked() {
    if (!loop_) return false;
    if (context_ && pa_context_get_state(context_) == PA_CONTEXT_READY) return true;
    if (context_) {
      // Cleared first, so that closing the old context is not taken for a failure of the new one.
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Pindrel Recorder");
    if (!context_) return false;
    pa_context_set_state_callback(context_, &PulseInputEngine::contextState, this);
    // No server name means the session's default one, and the flag keeps libpulse from launching a
    // server when none runs.
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      report(std::string("Microphone: cannot reach the audio server (") +
             pa_strerror(pa_context_errno(context_)) + ")");
      return false;
    }
    bool ready = waitLocked([this] {
      pa_context_state_t state = pa_context_get_state(context_);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(context_) != PA_CONTEXT_READY) {
      report(std::string("Microphone: cannot reach the audio server (") +
             (ready ? pa_strerror(pa_context_errno(context_)) : "no answer") + ")");
      return false;
    }
    return true;
  }

  // Waits for one request to finish. A null operation means the request could not be sent, and the
  // caller's result then stays empty.
  void runLocked(pa_operation* op) {
    if (!op) return;
    waitLocked([op] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
  }

  std::vector<SourceInfo> sourcesLocked() {
    std::vector<SourceInfo> list;
    struct Query {
      PulseInputEngine* self;
      std::vector<SourceInfo>* list;
    } query{this, &list};
    runLocked(pa_context_get_source_info_list(
        context_,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* q = static_cast<Query*>(data);
          // Called once per source with eol 0, then once more with eol nonzero for the end or an
          // error, without a source.
          if (eol == 0 && info) {
            SourceInfo source;
            source.name = info->name ? info->name : "";
            source.index = info->index;
            source.spec = info->sample_spec;
            source.map = info->channel_map;
            source.monitor = info->monitor_of_sink != PA_INVALID_INDEX;
            if (const char* master = pa_proplist_gets(info->proplist, "device.master_device")) {
              source.master = master;
            }
            q->list->push_back(std::move(source));
          }
          pa_threaded_mainloop_signal(q->self->loop_, 0);
        },
        &query));
    return list;
  }

  // Gives an empty name when the server does not answer or has no default source.
  std::string defaultSourceLocked() {
    std::string name;
    struct Query {
      PulseInputEngine* self;
      std::string* name;
    } query{this, &name};
    runLocked(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* q = static_cast<Query*>(data);
          if (info && info->default_source_name) *q->name = info->default_source_name;
          pa_threaded_mainloop_signal(q->self->loop_, 0);
        },
        &query));
    return name;
  }

  AudioFormat formatLocked() const {
    return {SampleType::float32, static_cast<double>(resolved_->spec.rate),
            static_cast<int>(resolved_->spec.channels), false};
  }

  // Callbacks are removed before the disconnect, so that an intended end is not reported as a
  // failed stream. Does nothing without a stream.
  void dropStreamLocked() {
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_moved_callback(stream_, nullptr, nullptr);
    pa_stream_set_overflow_callback(stream_, nullptr, nullptr);
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  // On the loop's thread, locked.
  void reportChangeLocked() {
    // One lost device can raise several events, such as a move, a removal and a new default; the
    // first is passed on and the rest of this engine's life stays silent.
    if (!running_ || stopping_ || changeReported_ || !change_) return;
    // Set before the call, so the report counts as made whatever the handler does.
    changeReported_ = true;
    change_();
  }

  // Gathers what has arrived, cuts it into blocks of exactly tapFrames_ frames and keeps the
  // remainder for the next call. It uses the format settled by inputFormat(), which the stream
  // keeps because the server converts to what was asked for.
  void readLocked() {
    const int channels = resolved_->spec.channels;
    const double rate = resolved_->spec.rate;
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      size_t bytes = 0;
      // Zero bytes means there is nothing to read, and no fragment to drop. A null pointer with a
      // size is different: a hole, filled with silence below so that the frame count stays in step
      // with time.
      if (pa_stream_peek(stream_, &data, &bytes) < 0 || bytes == 0) return;
      size_t samples = bytes / sizeof(float);
      if (data) {
        const auto* floats = static_cast<const float*>(data);
        pending_.insert(pending_.end(), floats, floats + samples);
      } else {
        pending_.insert(pending_.end(), samples, 0.0f);  // a hole: sound the server lost
      }
      pa_stream_drop(stream_);
    }
    const size_t blockSamples = static_cast<size_t>(tapFrames_) * channels;
    if (pending_.size() < blockSamples || !tap_) {
      // With no tap to take it, the sound is discarded so that the store does not grow.
      if (!tap_) pending_.clear();
      return;
    }
    if (sampleClock_->needsAnchor()) {
      // The newest frame read was captured one latency ago; the first pending frame that much
      // earlier.
      pa_usec_t latency = 0;
      int negative = 0;
      // Right after the start there may be no timing yet; the newest frame then counts as captured
      // now.
      if (pa_stream_get_latency(stream_, &latency, &negative) < 0 || negative) latency = 0;
      const double framesPending = static_cast<double>(pending_.size()) / channels;
      // For example, 4800 frames pending at 48000 a second last 100 ms; with a latency of 20 ms
      // the first of them is placed 120 ms before now.
      sampleClock_->anchorAt(clock_.steadyNow() - std::chrono::microseconds(latency) -
                             std::chrono::duration_cast<Duration>(
                                 std::chrono::duration<double>(framesPending / rate)));
    }
    size_t offset = 0;
    for (; offset + blockSamples <= pending_.size(); offset += blockSamples) {
      PcmBuffer buffer(formatLocked(), tapFrames_);
      // The server sends interleaved frames; the tap hands on one array per channel.
      for (int ch = 0; ch < channels; ++ch) {
        auto plane = buffer.floatPlane(ch);
        // In stereo, channel 1 starts at the second sample of the block and takes every other one:
        // 1, 3, 5 and so on.
        const float* from = pending_.data() + offset + ch;
        for (int i = 0; i < tapFrames_; ++i) plane[i] = from[static_cast<size_t>(i) * channels];
      }
      buffer.captureTime = sampleClock_->stampNext(static_cast<std::uint64_t>(tapFrames_));
      tap_(std::move(buffer));
    }
    // Only whole blocks leave. Of 10000 mono frames with blocks of 4096, two blocks go out and
    // 1808 frames stay. Erasing once after the loop moves the remainder a single time.
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<long>(offset));
  }

  // Runs at each change of the connection. The signal wakes a set-up call in waitLocked(); the
  // report matters only once recording runs.
  static void contextState(pa_context* context, void* self) {
    auto* engine = static_cast<PulseInputEngine*>(self);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) engine->reportChangeLocked();
    pa_threaded_mainloop_signal(engine->loop_, 0);
  }

  static void streamState(pa_stream* stream, void* self) {
    auto* engine = static_cast<PulseInputEngine*>(self);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) engine->reportChangeLocked();
    pa_threaded_mainloop_signal(engine->loop_, 0);
  }

  static void streamRead(pa_stream*, size_t, void* self) {
    static_cast<PulseInputEngine*>(self)->readLocked();
  }

  // A moved stream goes on delivering, but from a source the caller did not settle on, so it
  // counts as a change.
  static void streamMoved(pa_stream*, void* self) {
    static_cast<PulseInputEngine*>(self)->reportChangeLocked();
  }

  // Sound the server could not keep for us is gone: the next block is placed where its sound
  // arrived, so the track shows the loss as a gap instead of closing up over it.
  static void streamOverflow(pa_stream*, void* self) {
    auto* engine = static_cast<PulseInputEngine*>(self);
    if (engine->sampleClock_) engine->sampleClock_->markLoss();
  }

  static void timeout(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* engine = static_cast<PulseInputEngine*>(self);
    engine->timedOut_ = true;
    pa_threaded_mainloop_signal(engine->loop_, 0);
  }

  static void contextEvent(pa_context* context, pa_subscription_event_type_t type,
                           std::uint32_t index, void* self) {
    auto* engine = static_cast<PulseInputEngine*>(self);
    auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // The index is the one the stream was connected to at the start; removals of other sources are
    // ignored.
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && kind == PA_SUBSCRIPTION_EVENT_REMOVE &&
        index == engine->sourceIndex_) {
      engine->reportChangeLocked();
    } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      // This runs on the loop's thread, where waiting is not allowed, so the name is asked for
      // without defaultSourceLocked() and compared when the answer arrives.
      pa_operation* op = pa_context_get_server_info(
          context,
          [](pa_context*, const pa_server_info* info, void* data) {
            auto* e = static_cast<PulseInputEngine*>(data);
            std::string now = info && info->default_source_name ? info->default_source_name : "";
            if (now != e->defaultAtStart_) e->reportChangeLocked();
          },
          engine);
      if (op) pa_operation_unref(op);
    }
  }

  const Clock& clock_;
  pa_threaded_mainloop* loop_ = nullptr;
  // Everything below is touched with the loop locked.
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::optional<std::string> chosen_;
  bool voiceProcessing_ = false;
  std::optional<SourceInfo> resolved_;
  std::string defaultAtStart_;
  std::uint32_t sourceIndex_ = PA_INVALID_INDEX;
  int tapFrames_ = 4096;
  TapBlock tap_;
  std::function<void()> change_;
  bool changeReported_ = false;
  bool running_ = false;
  bool stopping_ = false;
  bool timedOut_ = false;
  std::vector<float> pending_;
  // Empty until the first start(), which is why the overflow callback tests it.
  std::optional<SampleClock> sampleClock_;  // the running stream's, from its start
};

// Holds nothing but the clock's reference, so engines can be made on several threads at once; each
// engine opens its own connection when first used.
class PulseAudioEngines final : public AudioEngines {
 public:
  explicit PulseAudioEngines(const Clock& clock) : clock_(clock) {}
  std::unique_ptr<InputEngine> makeEngine() override {
    return std::make_unique<PulseInputEngine>(clock_);
  }

 private:
  const Clock& clock_;
};

}  // namespace

std::shared_ptr<AudioEngines> makePulseAudioEngines(const Clock& clock) {
  return std::make_shared<PulseAudioEngines>(clock);
}

AudioEngines& systemAudioEngines() {
  // Never destroyed: a capture may still run while the process exits.
  static auto* engines = new PulseAudioEngines(systemClock());
  return *engines;
}

}  // namespace pindrel::platform::audio_engine
