// The audio hardware layer on the audio server, through libpulse's threaded main loop.
//
// Processes are the pids that own playback streams (sink inputs) or record streams (source
// outputs); devices are the sinks and the sources that are not monitors. The server's state is
// mirrored from its subscription events, so reads answer from memory without a round trip.
//
// A tap with processes records each of their sink inputs through a monitor stream and mixes them;
// a tap on all sound records the default sink's monitor, or, while a process it excludes plays,
// every other sink input on its own. A clock thread per running device hands
// out 10 ms cycles on the steady clock, filling with silence what the server did not deliver, so
// that the caller's track stays on time while a sink is idle or a stream starts late.
//
// Lock order: the main loop's lock, then mutex_, then a capture's mutex. Callbacks of the main
// loop run with its lock held. No lock is held while waiting for the server or for a thread.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/audio/audio_hw.h"
#include "platform/desktop/process_identity.h"
#include "platform/runtime/report.h"
#include "platform/audio/tap_mixer.h"

namespace pindrel::platform::audio_hw {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kTapRate = 48000;
constexpr std::uint32_t kCycleFrames = 480;  // 10 ms
// How far the clock trails real time, so that fragments arriving a little late still fit.
constexpr auto kClockDelay = 60ms;
constexpr std::size_t kClockDelayFrames =
    kTapRate * std::chrono::milliseconds(kClockDelay).count() / 1000;
// The most one stream may hold back before its oldest samples are dropped.
constexpr std::size_t kMaxBufferedFrames = kTapRate * 150 / 1000;
// Cycles a stream with less than a cycle buffered is waited for before it gives what it has.
constexpr int kPatienceCycles = 3;
constexpr auto kServerTimeout = 3s;
// How long a caller waits for another thread's attempt: a local server answers well within it.
constexpr auto kJoinWait = 250ms;
// A failed connection is not tried again sooner, so that a missing server costs little.
constexpr auto kReconnectPause = 1s;
// A server that accepts but does not answer costs each caller kServerTimeout: after such an
// attempt the pause doubles, up to this, so that a poll on the main thread is not held up often.
constexpr auto kMaxReconnectPause = 30s;

std::string prop(const pa_proplist* p, const char* key) {
  const char* value = p ? pa_proplist_gets(p, key) : nullptr;
  return value ? value : "";
}

// PipeWire's own record of the peer's pid comes from the socket and counts in this pid namespace;
// the client's claim may be a sandbox's pid.
std::int32_t pidOf(const pa_proplist* p) {
  std::string text = prop(p, "pipewire.sec.pid");
  if (text.empty()) text = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (text.empty()) return -1;
  try {
    const long pid = std::stol(text);
    return pid > 0 && pid < (1L << 30) ? static_cast<std::int32_t>(pid) : -1;
  } catch (...) {
    return -1;
  }
}

std::optional<std::uint32_t> transportOf(const pa_proplist* p) {
  const std::string bus = prop(p, PA_PROP_DEVICE_BUS);
  if (bus == "usb") return kTransportUSB;
  if (bus == "bluetooth") return kTransportBluetooth;
  if (bus == "pci" || bus == "isa") return kTransportBuiltIn;
  if (prop(p, PA_PROP_DEVICE_CLASS) == "abstract") return kTransportVirtual;
  return std::nullopt;
}

// The Flatpak application id that PipeWire's portal check gave the client, if any.
std::string appIdOf(const pa_proplist* p) { return prop(p, "pipewire.access.portal.app_id"); }

struct SinkInput {
  std::uint32_t sink = PA_INVALID_INDEX;
  std::int32_t pid = -1;
  bool corked = false;
  std::string appId;
};
struct SourceOutput {
  std::uint32_t source = PA_INVALID_INDEX;
  std::int32_t pid = -1;
  bool corked = false;
  std::string appId;
};
struct Sink {
  std::string name;
  std::string description;
  std::string monitorSource;
  std::optional<std::uint32_t> transport;
};
struct Source {
  std::string name;
  std::string description;
  bool monitor = false;
  std::optional<std::uint32_t> transport;
};

class PulseAudioHardware;

// One running IO procedure: its record streams, their buffers, and the clock thread.
struct Capture {
  struct Input {
    Capture* capture = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t key = PA_INVALID_INDEX;  // the sink input it monitors, or kGlobal
    std::string device;                     // the monitor source it records
  };

  PulseAudioHardware* owner = nullptr;
  TapDescription tap;
  std::uint32_t channels = 2;
  Executor* executor = nullptr;
  std::shared_ptr<IOBlock> block;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;

  // Key: the sink input, or kGlobal for the default sink's monitor. Changed on the main loop with
  // the capture's mutex held too; the main loop reads it without that mutex.
  std::map<std::uint32_t, Input*> inputs;
  std::set<std::uint32_t> lostInputs;  // under the main loop's lock
  // Sink inputs whose stream the server ended: not opened again while the mirror still lists them.
  std::set<std::uint32_t> deadInputs;  // under the main loop's lock

  // The start of the tap's time line: a sample arriving `t` after it is placed at frame t × rate.
  std::chrono::steady_clock::time_point origin;
  std::mutex mutex;  // guards the mixer and the fields below
  std::unique_ptr<TapMixer> mixer;
  std::condition_variable wake;
  bool stopping = false;
  bool ended = false;  // the server went away
  std::thread clock;
};
constexpr std::uint32_t kGlobal = PA_INVALID_INDEX;

class PulseAudioHardware final : public AudioHardware {
 public:
  PulseAudioHardware() {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_set_name(loop_, "pindrel.pulse");
    pa_threaded_mainloop_start(loop_);
  }

  ~PulseAudioHardware() override {
    std::vector<IOProcID> procs;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [id, proc] : procs_) procs.push_back(id);
    }
    for (IOProcID id : procs) stopCapture(id);
    pa_threaded_mainloop_lock(loop_);
    dropContext();
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }

  // ---- reads

  Result<std::uint32_t> dataSize(ObjectID object, Property property, Scope scope) override {
    if (Status s = ensureConnected(); s != kOK) return {s, 0};
    if (property == Property::processObjectList || property == Property::devices) {
      auto ids = readObjects(object, property);
      return {ids.status, static_cast<std::uint32_t>(4 * ids.value.size())};
    }
    if (property != Property::deviceStreams) return {kUnknownProperty, 0};
    std::lock_guard lock(mutex_);
    const auto key = deviceKeys_.find(object);
    if (key == deviceKeys_.end()) {
      if (aggregates_.contains(object)) return {kOK, scope == Scope::output ? 0u : 4u};
      return {kBadObject, 0};
    }
    const bool isSource = key->second.starts_with("source:");
    if (!liveDevice(key->second)) return {kBadObject, 0};
    switch (scope) {
      case Scope::input: return {kOK, isSource ? 4u : 0u};
      case Scope::output: return {kOK, isSource ? 0u : 4u};
      case Scope::global: return {kOK, 4u};
    }
    return {kOK, 4u};
  }

  Result<std::vector<ObjectID>> readObjects(ObjectID object, Property property) override {
    if (Status s = ensureConnected(); s != kOK) return {s, {}};
    if (object != kSystemObject) return {kUnknownProperty, {}};
    std::lock_guard lock(mutex_);
    std::vector<ObjectID> ids;
    if (property == Property::processObjectList) {
      for (std::int32_t pid : audioPids()) ids.push_back(processObjectLocked(pid));
      return {kOK, ids};
    }
    if (property == Property::devices) {
      for (const auto& [index, sink] : sinks_) ids.push_back(deviceObjectLocked("sink:" + sink.name));
      for (const auto& [index, source] : sources_) {
        if (!source.monitor) ids.push_back(deviceObjectLocked("source:" + source.name));
      }
      for (const auto& [id, aggregate] : aggregates_) ids.push_back(id);
      return {kOK, ids};
    }
    return {kUnknownProperty, {}};
  }

  Result<std::uint32_t> readUInt32(ObjectID object, Property property) override {
    if (Status s = ensureConnected(); s != kOK) return {s, 0};
    std::lock_guard lock(mutex_);
    if (object == kSystemObject) {
      if (property == Property::defaultSystemOutputDevice) {
        for (const auto& [index, sink] : sinks_) {
          if (sink.name == defaultSink_) return {kOK, deviceObjectLocked("sink:" + sink.name)};
        }
        return {kOK, kNoObject};
      }
      if (property == Property::defaultInputDevice) {
        for (const auto& [index, source] : sources_) {
          if (source.name == defaultSource_ && !source.monitor) {
            return {kOK, deviceObjectLocked("source:" + source.name)};
          }
        }
        return {kOK, kNoObject};
      }
      return {kUnknownProperty, 0};
    }
    if (auto pid = processPids_.find(object); pid != processPids_.end()) {
      if (property == Property::processPID) return {kOK, static_cast<std::uint32_t>(pid->second)};
      if (property == Property::processIsRunningOutput) {
        bool playing = false;
        for (const auto& [index, input] : sinkInputs_) {
          playing |= input.pid == pid->second && !input.corked;
        }
        return {kOK, playing ? 1u : 0u};
      }
      if (property == Property::processIsRunningInput) {
        bool recording = false;
        for (const auto& [index, output] : sourceOutputs_) {
          const auto source = sources_.find(output.source);
          recording |= output.pid == pid->second && !output.corked && source != sources_.end() &&
                        !source->second.monitor;
        }
        return {kOK, recording ? 1u : 0u};
      }
      return {kUnknownProperty, 0};
    }
    if (auto key = deviceKeys_.find(object); key != deviceKeys_.end()) {
      const bool alive = liveDevice(key->second);
      if (property == Property::deviceIsAlive) return {kOK, alive ? 1u : 0u};
      if (!alive) return {kBadObject, 0};
      if (property == Property::deviceTransportType) {
        const auto transport = deviceTransport(key->second);
        if (!transport) return {kUnknownProperty, 0};
        return {kOK, *transport};
      }
      return {kUnknownProperty, 0};
    }
    if (aggregates_.contains(object)) {
      if (property == Property::deviceTransportType) return {kOK, kTransportAggregate};
      if (property == Property::deviceIsAlive) {
        // A capture that the server's loss ended stays dead after the server is back.
        bool alive = connected_;
        for (const auto& [id, proc] : procs_) {
          if (proc.device != object || !proc.capture) continue;
          std::lock_guard captureLock(proc.capture->mutex);
          alive &= !proc.capture->ended;
        }
        return {kOK, alive ? 1u : 0u};
      }
      return {kUnknownProperty, 0};
    }
    return {kBadObject, 0};
  }

  Result<std::string> readString(ObjectID object, Property property) override {
    if (Status s = ensureConnected(); s != kOK) return {s, ""};
    std::lock_guard lock(mutex_);
    if (auto pid = processPids_.find(object); pid != processPids_.end()) {
      // Only a sandboxed client's portal id is known here; for the others callers take the
      // process's own identity.
      for (const auto& [index, input] : sinkInputs_) {
        if (input.pid == pid->second && !input.appId.empty()) {
          return {kOK, ProcessIdentity::alias(input.appId)};
        }
      }
      for (const auto& [index, output] : sourceOutputs_) {
        if (output.pid == pid->second && !output.appId.empty()) {
          return {kOK, ProcessIdentity::alias(output.appId)};
        }
      }
      return {kUnknownProperty, ""};
    }
    if (auto key = deviceKeys_.find(object); key != deviceKeys_.end()) {
      const std::string& k = key->second;
      const bool isSource = k.starts_with("source:");
      const std::string name = k.substr(k.find(':') + 1);
      if (property == Property::deviceUID) {
        return liveDevice(k) ? Result<std::string>{kOK, name} : Result<std::string>{kBadObject, ""};
      }
      if (property == Property::name) {
        if (isSource) {
          for (const auto& [index, source] : sources_) {
            if (source.name == name) return {kOK, source.description};
          }
        } else {
          for (const auto& [index, sink] : sinks_) {
            if (sink.name == name) return {kOK, sink.description};
          }
        }
        return {kBadObject, ""};
      }
      return {kUnknownProperty, ""};
    }
    if (auto aggregate = aggregates_.find(object); aggregate != aggregates_.end()) {
      if (property == Property::name) return {kOK, aggregate->second.name};
      if (property == Property::deviceUID) return {kOK, aggregate->second.uid};
      return {kUnknownProperty, ""};
    }
    return {kBadObject, ""};
  }

  Result<StreamFormat> readTapFormat(ObjectID tap) override {
    std::lock_guard lock(mutex_);
    const auto it = taps_.find(tap);
    if (it == taps_.end()) return {kBadObject, {}};
    return {kOK, StreamFormat{kTapRate, it->second.mono ? 1u : 2u}};
  }

  Result<ObjectID> translatePIDToProcessObject(std::int32_t pid) override {
    if (Status s = ensureConnected(); s != kOK) return {s, kNoObject};
    std::lock_guard lock(mutex_);
    const auto pids = audioPids();
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) return {kOK, kNoObject};
    return {kOK, processObjectLocked(pid)};
  }

  // ---- steps

  Result<ObjectID> createProcessTap(const TapDescription& description) override {
    if (Status s = ensureConnected(); s != kOK) return {s, kNoObject};
    std::lock_guard lock(mutex_);
    const ObjectID id = next_++;
    taps_[id] = description;
    return {kOK, id};
  }

  Status destroyProcessTap(ObjectID tap) override {
    std::lock_guard lock(mutex_);
    return taps_.erase(tap) ? kOK : kBadObject;
  }

  Result<ObjectID> createAggregateDevice(const AggregateDescription& description) override {
    if (Status s = ensureConnected(); s != kOK) return {s, kNoObject};
    std::lock_guard lock(mutex_);
    const bool knowsTap = std::any_of(
        taps_.begin(), taps_.end(), [&](const auto& tap) {
          return !description.taps.empty() && tap.second.uuid == description.taps[0].uid;
        });
    if (!knowsTap) return {kUnsupported, kNoObject};  // only devices that read a tap exist here
    const ObjectID id = next_++;
    aggregates_[id] = description;
    return {kOK, id};
  }

  Status destroyAggregateDevice(ObjectID device) override {
    std::vector<IOProcID> procs;
    {
      std::lock_guard lock(mutex_);
      if (!aggregates_.contains(device)) return kBadObject;
      for (const auto& [id, proc] : procs_) {
        if (proc.device == device) procs.push_back(id);
      }
    }
    for (IOProcID id : procs) destroyIOProc(device, id);
    std::lock_guard lock(mutex_);
    aggregates_.erase(device);
    return kOK;
  }

  Result<IOProcID> createIOProc(ObjectID device, Executor& executor, IOBlock block) override {
    std::lock_guard lock(mutex_);
    if (!aggregates_.contains(device)) return {kBadObject, 0};
    const IOProcID id = nextProc_++;
    procs_[id] = Proc{device, &executor, std::make_shared<IOBlock>(std::move(block)), nullptr};
    return {kOK, id};
  }

  Status destroyIOProc(ObjectID device, IOProcID proc) override {
    {
      std::lock_guard lock(mutex_);
      const auto it = procs_.find(proc);
      if (it == procs_.end() || it->second.device != device) return kBadObject;
    }
    stopCapture(proc);
    std::lock_guard lock(mutex_);
    procs_.erase(proc);
    return kOK;
  }

  Status startDevice(ObjectID device, IOProcID proc) override {
    if (Status s = ensureConnected(); s != kOK) return s;
    auto capture = std::make_unique<Capture>();
    {
      std::lock_guard lock(mutex_);
      const auto it = procs_.find(proc);
      if (it == procs_.end() || it->second.device != device) return kBadObject;
      if (it->second.capture) return kOK;  // already running
      const auto& aggregate = aggregates_.at(device);
      const auto tap = std::find_if(taps_.begin(), taps_.end(), [&](const auto& t) {
        return !aggregate.taps.empty() && t.second.uuid == aggregate.taps[0].uid;
      });
      if (tap == taps_.end()) return kBadObject;  // its tap was destroyed
      capture->owner = this;
      capture->tap = tap->second;
      capture->channels = tap->second.mono ? 1 : 2;
      capture->executor = it->second.executor;
      capture->block = it->second.block;
      capture->generation = std::make_shared<std::atomic<std::uint64_t>>(0);
      capture->mixer = std::make_unique<TapMixer>(capture->channels, kCycleFrames,
                                                  kMaxBufferedFrames, kPatienceCycles,
                                                  kClockDelayFrames);
      capture->origin = std::chrono::steady_clock::now();
    }
    Capture* raw = capture.get();
    pa_threaded_mainloop_lock(loop_);
    {
      std::lock_guard lock(mutex_);
      procs_.at(proc).capture = std::move(capture);
      captures_.insert(raw);
    }
    followSources(*raw);
    pa_threaded_mainloop_unlock(loop_);
    raw->clock = std::thread([raw] { runClock(*raw); });
    return kOK;
  }

  Status stopDevice(ObjectID device, IOProcID proc) override {
    {
      std::lock_guard lock(mutex_);
      const auto it = procs_.find(proc);
      if (it == procs_.end() || it->second.device != device) return kBadObject;
    }
    stopCapture(proc);
    return kOK;
  }

  // ---- main-loop side, called with the main loop's lock held

  void onContextState() {
    const auto state = pa_context_get_state(context_);
    if (state == PA_CONTEXT_READY) {
      pa_context_set_subscribe_callback(context_, &PulseAudioHardware::onEvent, this);
      pa_operation_unref(pa_context_subscribe(
          context_,
          static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                              PA_SUBSCRIPTION_MASK_SOURCE |
                                              PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                              PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                              PA_SUBSCRIPTION_MASK_SERVER),
          nullptr, nullptr));
      pendingLists_ = 5;
      pa_operation_unref(pa_context_get_server_info(context_, &onServerInfo, this));
      pa_operation_unref(pa_context_get_sink_info_list(context_, &onSinkInfo, this));
      pa_operation_unref(pa_context_get_source_info_list(context_, &onSourceInfo, this));
      pa_operation_unref(pa_context_get_sink_input_info_list(context_, &onSinkInputInfo, this));
      pa_operation_unref(
          pa_context_get_source_output_info_list(context_, &onSourceOutputInfo, this));
    } else if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
      bool wasConnected = false;
      {
        std::lock_guard lock(mutex_);
        wasConnected = connected_;
        connected_ = false;
        connectFailed_ = true;
        clearMirror();
        for (Capture* capture : captures_) {
          std::lock_guard captureLock(capture->mutex);
          capture->ended = true;
          capture->wake.notify_all();
        }
      }
      if (wasConnected) {
        report("Audio server connection lost (" + std::string(pa_strerror(pa_context_errno(context_))) +
               "); running captures ended");
      }
      for (Capture* capture : capturesSnapshot()) dropInputs(*capture);
    }
    connectChanged_.notify_all();
  }

  void listDone() {
    if (pendingLists_ > 0 && --pendingLists_ == 0) {
      {
        std::lock_guard lock(mutex_);
        connected_ = true;
      }
      connectChanged_.notify_all();
    }
    refreshCaptures();
  }

  static void onContextStateCb(pa_context*, void* self) {
    static_cast<PulseAudioHardware*>(self)->onContextState();
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (info) {
      std::lock_guard lock(self->mutex_);
      self->defaultSink_ = info->default_sink_name ? info->default_sink_name : "";
      self->defaultSource_ = info->default_source_name ? info->default_source_name : "";
    }
    self->listDone();
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (eol) return self->listDone();
    if (!info) return;
    std::lock_guard lock(self->mutex_);
    self->sinks_[info->index] =
        Sink{info->name ? info->name : "", info->description ? info->description : "",
             info->monitor_source_name ? info->monitor_source_name : "",
             transportOf(info->proplist)};
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (eol) return self->listDone();
    if (!info) return;
    std::lock_guard lock(self->mutex_);
    self->sources_[info->index] =
        Source{info->name ? info->name : "", info->description ? info->description : "",
               info->monitor_of_sink != PA_INVALID_INDEX, transportOf(info->proplist)};
  }

  static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol,
                              void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (eol) return self->listDone();
    if (!info) return;
    std::lock_guard lock(self->mutex_);
    self->sinkInputs_[info->index] =
        SinkInput{info->sink, pidOf(info->proplist), info->corked != 0, appIdOf(info->proplist)};
  }

  static void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol,
                                 void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (eol) return self->listDone();
    if (!info) return;
    std::lock_guard lock(self->mutex_);
    self->sourceOutputs_[info->index] =
        SourceOutput{info->source, pidOf(info->proplist), info->corked != 0,
                     appIdOf(info->proplist)};
  }

  // Single-object answers after an event end with eol as well; they refresh without counting.
  static void onSinkInputUpdate(pa_context* c, const pa_sink_input_info* info, int eol, void* u) {
    if (eol) return static_cast<PulseAudioHardware*>(u)->refreshCaptures();
    onSinkInputInfo(c, info, 0, u);
  }
  static void onSinkUpdate(pa_context* c, const pa_sink_info* info, int eol, void* u) {
    if (eol) return static_cast<PulseAudioHardware*>(u)->refreshCaptures();
    onSinkInfo(c, info, 0, u);
  }
  static void onSourceUpdate(pa_context* c, const pa_source_info* info, int eol, void* u) {
    if (!eol) onSourceInfo(c, info, 0, u);
  }
  static void onSourceOutputUpdate(pa_context* c, const pa_source_output_info* info, int eol,
                                   void* u) {
    if (!eol) onSourceOutputInfo(c, info, 0, u);
  }
  static void onServerUpdate(pa_context*, const pa_server_info* info, void* u) {
    auto* self = static_cast<PulseAudioHardware*>(u);
    if (info) {
      std::lock_guard lock(self->mutex_);
      self->defaultSink_ = info->default_sink_name ? info->default_sink_name : "";
      self->defaultSource_ = info->default_source_name ? info->default_source_name : "";
    }
    self->refreshCaptures();
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                      void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    if (removed) {
      {
        std::lock_guard lock(self->mutex_);
        switch (facility) {
          case PA_SUBSCRIPTION_EVENT_SINK: self->sinks_.erase(index); break;
          case PA_SUBSCRIPTION_EVENT_SOURCE: self->sources_.erase(index); break;
          case PA_SUBSCRIPTION_EVENT_SINK_INPUT: self->sinkInputs_.erase(index); break;
          case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: self->sourceOutputs_.erase(index); break;
          default: break;
        }
      }
      self->refreshCaptures();
      return;
    }
    pa_operation* op = nullptr;
    switch (facility) {
      case PA_SUBSCRIPTION_EVENT_SINK:
        op = pa_context_get_sink_info_by_index(c, index, &onSinkUpdate, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE:
        op = pa_context_get_source_info_by_index(c, index, &onSourceUpdate, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SINK_INPUT:
        op = pa_context_get_sink_input_info(c, index, &onSinkInputUpdate, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT:
        op = pa_context_get_source_output_info(c, index, &onSourceOutputUpdate, self);
        break;
      case PA_SUBSCRIPTION_EVENT_SERVER:
        op = pa_context_get_server_info(c, &onServerUpdate, self);
        break;
      default:
        break;
    }
    if (op) pa_operation_unref(op);
  }

  static void onRead(pa_stream* stream, std::size_t, void* userdata) {
    auto* input = static_cast<Capture::Input*>(userdata);
    // Where on the tap's time line the newest sample read now belongs.
    const auto since = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - input->capture->origin);
    const auto arrival = static_cast<std::uint64_t>(std::max<std::int64_t>(0, since.count())) *
                         kTapRate / 1000000;
    const std::size_t frameBytes = input->capture->channels * sizeof(float);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (std::size_t readable = pa_stream_readable_size(stream)) {
      if (readable == static_cast<std::size_t>(-1)) return;
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      if (data) {
        const std::span samples(static_cast<const float*>(data), bytes / sizeof(float));
        // Fragments read together arrived together: each ends before the ones still queued.
        const std::uint64_t queuedAfter = (readable - std::min(readable, bytes)) / frameBytes;
        std::lock_guard lock(input->capture->mutex);
        input->capture->mixer->push(input->key, samples,
                                    arrival - std::min<std::uint64_t>(arrival, queuedAfter));
      }
      pa_stream_drop(stream);
    }
  }

  static void onStreamState(pa_stream* stream, void* userdata) {
    auto* input = static_cast<Capture::Input*>(userdata);
    const auto state = pa_stream_get_state(stream);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      input->capture->lostInputs.insert(input->key);
    }
  }

 private:
  struct Proc {
    ObjectID device = kNoObject;
    Executor* executor = nullptr;
    std::shared_ptr<IOBlock> block;
    std::unique_ptr<Capture> capture;  // while running
  };

  // Any thread, no lock held: connects when there is no live connection. One attempt runs at a
  // time; a caller that finds one under way waits for it only briefly, so that a server that
  // accepts and then stalls costs its time-out to one caller, not to every thread in turn.
  Status ensureConnected() {
    std::unique_lock lock(mutex_);
    if (connected_) return kOK;
    if (connecting_) {
      connectChanged_.wait_for(lock, kJoinWait, [this] { return !connecting_; });
      if (connected_) return kOK;
      return connecting_ ? kTimedOut : kNotRunning;
    }
    if (connectFailed_ && std::chrono::steady_clock::now() - lastAttempt_ < reconnectPause_) {
      return kNotRunning;
    }
    connecting_ = true;
    lock.unlock();
    const Status status = connect();
    lock.lock();
    connecting_ = false;
    connectChanged_.notify_all();
    return status;
  }

  // The one attempt under way (connecting_ set by the caller); no lock held.
  Status connect() {
    pa_threaded_mainloop_lock(loop_);
    dropContext();
    {
      std::lock_guard lock(mutex_);
      connectFailed_ = false;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Pindrel Recorder");
    pa_context_set_state_callback(context_, &PulseAudioHardware::onContextStateCb, this);
    const bool started = pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    pa_threaded_mainloop_unlock(loop_);
    std::unique_lock lock(mutex_);
    if (!started) {
      connectFailed_ = true;
      lastAttempt_ = std::chrono::steady_clock::now();
      return kNotRunning;
    }
    const bool done = connectChanged_.wait_for(lock, kServerTimeout, [this] {
      return connected_ || connectFailed_;
    });
    if (connected_) {
      reconnectPause_ = kReconnectPause;
      return kOK;
    }
    connectFailed_ = true;
    lastAttempt_ = std::chrono::steady_clock::now();  // the pause runs from the failure
    if (done) {
      reconnectPause_ = kReconnectPause;
      return kNotRunning;
    }
    reconnectPause_ = std::min<std::chrono::steady_clock::duration>(2 * reconnectPause_,
                                                                    kMaxReconnectPause);
    return kTimedOut;
  }

  // Main loop's lock held.
  void dropContext() {
    if (!context_) return;
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
    std::lock_guard lock(mutex_);
    connected_ = false;
    clearMirror();
  }

  // mutex_ held.
  void clearMirror() {
    sinks_.clear();
    sources_.clear();
    sinkInputs_.clear();
    sourceOutputs_.clear();
    defaultSink_.clear();
    defaultSource_.clear();
  }

  // mutex_ held. The pids with streams, sink inputs first, in index order.
  std::vector<std::int32_t> audioPids() const {
    std::vector<std::int32_t> pids;
    auto add = [&pids](std::int32_t pid) {
      if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
    };
    for (const auto& [index, input] : sinkInputs_) add(input.pid);
    for (const auto& [index, output] : sourceOutputs_) add(output.pid);
    return pids;
  }

  // mutex_ held. Objects are never renumbered, so an id stays with its process or device.
  ObjectID processObjectLocked(std::int32_t pid) {
    if (auto it = processObjects_.find(pid); it != processObjects_.end()) return it->second;
    const ObjectID id = next_++;
    processObjects_[pid] = id;
    processPids_[id] = pid;
    return id;
  }

  ObjectID deviceObjectLocked(const std::string& key) {
    if (auto it = deviceObjects_.find(key); it != deviceObjects_.end()) return it->second;
    const ObjectID id = next_++;
    deviceObjects_[key] = id;
    deviceKeys_[id] = key;
    return id;
  }

  bool liveDevice(const std::string& key) const {
    const std::string name = key.substr(key.find(':') + 1);
    if (key.starts_with("sink:")) {
      return std::any_of(sinks_.begin(), sinks_.end(),
                         [&](const auto& s) { return s.second.name == name; });
    }
    return std::any_of(sources_.begin(), sources_.end(), [&](const auto& s) {
      return s.second.name == name && !s.second.monitor;
    });
  }

  std::optional<std::uint32_t> deviceTransport(const std::string& key) const {
    const std::string name = key.substr(key.find(':') + 1);
    if (key.starts_with("sink:")) {
      for (const auto& [index, sink] : sinks_) {
        if (sink.name == name) return sink.transport;
      }
    }
    for (const auto& [index, source] : sources_) {
      if (source.name == name) return source.transport;
    }
    return std::nullopt;
  }

  std::vector<Capture*> capturesSnapshot() {
    std::lock_guard lock(mutex_);
    return {captures_.begin(), captures_.end()};
  }

  // Main loop's lock held.
  void refreshCaptures() {
    for (Capture* capture : capturesSnapshot()) followSources(*capture);
  }

  // Main loop's lock held: makes the capture's streams match what it taps now.
  void followSources(Capture& capture) {
    std::map<std::uint32_t, std::string> wanted;  // key -> monitor source to record
    {
      std::lock_guard lock(mutex_);
      if (!connected_) return;
      std::lock_guard captureLock(capture.mutex);
      if (capture.ended) return;
      std::set<std::int32_t> pids;
      for (ObjectID object : capture.tap.processes) {
        if (auto it = processPids_.find(object); it != processPids_.end()) pids.insert(it->second);
      }
      const bool excludedPlays = std::any_of(sinkInputs_.begin(), sinkInputs_.end(), [&](auto& i) {
        return pids.contains(i.second.pid);
      });
      if (capture.tap.exclusive && !excludedPlays) {
        // All sound: the default output's monitor, one stream whatever plays.
        for (const auto& [index, sink] : sinks_) {
          if (sink.name == defaultSink_) wanted[kGlobal] = sink.monitorSource;
        }
      } else {
        // Chosen processes, or all sound while an excluded process plays: stream by stream.
        for (const auto& [index, input] : sinkInputs_) {
          if (pids.contains(input.pid) == capture.tap.exclusive) continue;
          const auto sink = sinks_.find(input.sink);
          if (sink != sinks_.end()) wanted[index] = sink->second.monitorSource;
        }
      }
    }
    // Drop streams that ended, are no longer wanted, or whose sink input moved to another sink.
    std::vector<std::uint32_t> dropped;
    for (const auto& [key, input] : capture.inputs) {
      const auto want = wanted.find(key);
      const bool lost = capture.lostInputs.contains(key);
      if (want == wanted.end() || lost || input->device != want->second) {
        if (key == kGlobal && lost) report("Call audio: the output device being recorded went away");
        dropped.push_back(key);
      }
    }
    for (std::uint32_t key : dropped) closeInput(capture, key);
    for (std::uint32_t key : capture.lostInputs) {
      if (key != kGlobal) capture.deadInputs.insert(key);
    }
    capture.lostInputs.clear();
    std::erase_if(capture.deadInputs, [&](std::uint32_t key) { return !wanted.contains(key); });
    for (const auto& [key, monitor] : wanted) {
      if (capture.inputs.contains(key) || capture.deadInputs.contains(key) || monitor.empty()) {
        continue;
      }
      if (auto* input = openInput(capture, key, monitor)) {
        std::lock_guard lock(capture.mutex);
        capture.inputs[key] = input;
      }
    }
  }

  Capture::Input* openInput(Capture& capture, std::uint32_t key, const std::string& monitor) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kTapRate,
                              static_cast<std::uint8_t>(capture.channels)};
    pa_stream* stream = pa_stream_new(context_, "Pindrel call audio", &spec, nullptr);
    if (!stream) return nullptr;
    if (key != kGlobal && pa_stream_set_monitor_stream(stream, key) < 0) {
      pa_stream_unref(stream);
      return nullptr;
    }
    auto* input = new Capture::Input{&capture, stream, key, monitor};
    pa_stream_set_read_callback(stream, &PulseAudioHardware::onRead, input);
    pa_stream_set_state_callback(stream, &PulseAudioHardware::onStreamState, input);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = kCycleFrames * capture.channels * sizeof(float);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0) {
      releaseInput(input);
      return nullptr;
    }
    return input;
  }

  // Main loop's lock held.
  void closeInput(Capture& capture, std::uint32_t key) {
    Capture::Input* input = nullptr;
    {
      std::lock_guard lock(capture.mutex);  // the clock thread reads the buffers
      const auto it = capture.inputs.find(key);
      if (it == capture.inputs.end()) return;
      input = it->second;
      capture.inputs.erase(it);
      capture.mixer->remove(key);
    }
    releaseInput(input);
  }

  // Main loop's lock held; `input` is in no capture's map.
  static void releaseInput(Capture::Input* input) {
    pa_stream_set_read_callback(input->stream, nullptr, nullptr);
    pa_stream_set_state_callback(input->stream, nullptr, nullptr);
    if (pa_stream_get_state(input->stream) == PA_STREAM_READY ||
        pa_stream_get_state(input->stream) == PA_STREAM_CREATING) {
      pa_stream_disconnect(input->stream);
    }
    pa_stream_unref(input->stream);
    delete input;
  }

  // Main loop's lock held.
  void dropInputs(Capture& capture) {
    while (!capture.inputs.empty()) closeInput(capture, capture.inputs.begin()->first);
  }

  // Any thread but the main loop's.
  void stopCapture(IOProcID proc) {
    Capture* capture = nullptr;
    {
      std::lock_guard lock(mutex_);
      const auto it = procs_.find(proc);
      if (it == procs_.end() || !it->second.capture) return;
      capture = it->second.capture.get();
      ++*capture->generation;
    }
    {
      std::lock_guard lock(capture->mutex);
      capture->stopping = true;
      capture->wake.notify_all();
    }
    if (capture->clock.joinable()) capture->clock.join();
    pa_threaded_mainloop_lock(loop_);
    {
      std::lock_guard lock(mutex_);
      captures_.erase(capture);
    }
    dropInputs(*capture);
    std::unique_ptr<Capture> owned;
    {
      std::lock_guard lock(mutex_);
      owned = std::move(procs_.at(proc).capture);
    }
    pa_threaded_mainloop_unlock(loop_);
  }

  // The capture's clock thread: one cycle per 10 ms of steady time, trailing by kClockDelay.
  static void runClock(Capture& capture) {
    const auto start = capture.origin + kClockDelay;
    const std::uint32_t channels = capture.channels;
    std::uint64_t produced = 0;
    std::vector<float> mix(kCycleFrames * channels);
    std::unique_lock lock(capture.mutex);
    while (!capture.stopping && !capture.ended) {
      const auto due = start + std::chrono::microseconds((produced + kCycleFrames) * 1000000 /
                                                         kTapRate);
      if (capture.wake.wait_until(lock, due, [&] { return capture.stopping || capture.ended; })) {
        break;
      }
      capture.mixer->mixCycle(mix);
      const std::uint64_t sampleTime = produced;
      produced += kCycleFrames;
      capture.executor->async([block = capture.block, generation = capture.generation,
                               expected = capture.generation->load(), samples = mix, channels,
                               sampleTime] {
        if (generation->load() != expected) return;
        (*block)(IOCycle{samples.data(), channels, kCycleFrames, sampleTime});
      });
    }
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;  // under the main loop's lock
  int pendingLists_ = 0;           // under the main loop's lock

  std::chrono::steady_clock::time_point lastAttempt_;  // under mutex_
  std::chrono::steady_clock::duration reconnectPause_ = kReconnectPause;  // under mutex_

  std::mutex mutex_;
  std::condition_variable connectChanged_;
  bool connected_ = false;
  bool connectFailed_ = false;
  bool connecting_ = false;  // an attempt is under way (one at a time)
  std::map<std::uint32_t, Sink> sinks_;
  std::map<std::uint32_t, Source> sources_;
  std::map<std::uint32_t, SinkInput> sinkInputs_;
  std::map<std::uint32_t, SourceOutput> sourceOutputs_;
  std::string defaultSink_;
  std::string defaultSource_;
  std::map<std::int32_t, ObjectID> processObjects_;
  std::map<ObjectID, std::int32_t> processPids_;
  std::map<std::string, ObjectID> deviceObjects_;
  std::map<ObjectID, std::string> deviceKeys_;
  std::map<ObjectID, TapDescription> taps_;
  std::map<ObjectID, AggregateDescription> aggregates_;
  std::map<IOProcID, Proc> procs_;
  std::set<Capture*> captures_;
  ObjectID next_ = 0x100;
  IOProcID nextProc_ = 1;
};

}  // namespace

std::shared_ptr<AudioHardware> makePulseAudioHardware() {
  return std::make_shared<PulseAudioHardware>();
}

AudioHardware& systemAudioHardware() {
  // Never destroyed: captures may still run while the process exits.
  static auto* hardware = new PulseAudioHardware();
  return *hardware;
}

}  // namespace pindrel::platform::audio_hw
