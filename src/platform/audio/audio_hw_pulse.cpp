// The audio hardware layer on the audio server, through libpulse's threaded main loop.
//
// Its jobs live in files of their own: the connection (pulse_connection.h), the server's state
// mirrored from its subscription events so that reads answer from memory without a round trip
// (pulse_mirror.h), which streams a tap records (tap_streams.h) and a running tap's clock
// (capture_clock.h). This file wires them to the hardware interface and follows each running
// tap's streams as the server's state changes.
//
// Lock order: the main loop's lock, then mutex_, then a capture clock's or the connection's own
// lock. Callbacks of the main loop run with its lock held. No lock is held while waiting for the
// server or for a thread.

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/audio_hw.h"
#include "platform/audio/capture_clock.h"
#include "platform/audio/pulse_connection.h"
#include "platform/audio/pulse_mirror.h"
#include "platform/audio/tap_streams.h"
#include "platform/desktop/process_identity.h"
#include "platform/runtime/report.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::platform::audio_hw {
namespace {

// One running IO procedure: its record streams and its clock.
struct Capture {
  // One record stream and the context its callbacks need. It is allocated by openInput and freed
  // by releaseInput, and its address is the userdata of both stream callbacks, so it must not move
  // or be deleted while those are set.
  struct Input {
    Capture* capture = nullptr;
    pa_stream* stream = nullptr;
    std::uint32_t key = kWholeOutput;  // the sink input it monitors, or kWholeOutput
    std::string device;                // the monitor source it records
  };

  // A copy taken at start: destroying the tap object later does not change what a running capture
  // records.
  TapDescription tap;
  // Created in startDevice before the capture becomes visible to the main loop, so callbacks can
  // use it without a null check.
  std::unique_ptr<CaptureClock> clock;
  // All three under the main loop's lock.
  std::map<std::uint32_t, Input*> inputs;
  // Filled by onStreamState and emptied by followSources once the plan has taken it into account.
  std::set<std::uint32_t> lostInputs;  // ended by the server since the last follow
  std::set<std::uint32_t> deadInputs;  // see tap_streams.h
};

// Answers reads from mirror_ and turns the steps into record streams. Taps, aggregates and
// procedures are plain table entries here; the server gets a stream only when startDevice builds a
// Capture. From then on, server events update the mirror and refreshCaptures adjusts each
// capture's streams, while onRead feeds the samples to its clock, which holds the procedure's
// executor and block. stopCapture undoes this for stopDevice, destroyIOProc and the destructor.
class PulseAudioHardware final : public AudioHardware {
 public:
  // Members are initialised in declaration order, so connection_ is built after the mutex, mirror
  // and tables that these callbacks touch. Keep it last when adding fields.
  PulseAudioHardware()
      : connection_({
            .ready = [this](pa_context* context) { onReady(context); },
            .lost = [this](bool wasConnected, const std::string& why) {
              onLost(wasConnected, why);
            },
            .dropped =
                [this] {
                  // Unlike onLost, this forgets the mirrored state but ends no clock and closes no
                  // stream.
                  MutexLock lock(mutex_);
                  mirror_.clear();
                },
        }) {}

  ~PulseAudioHardware() override {
    // The ids are copied first because stopCapture takes the main loop's lock and then mutex_;
    // calling it with mutex_ held would turn the lock order round.
    std::vector<IOProcID> procs;
    {
      MutexLock lock(mutex_);
      for (const auto& [id, proc] : procs_) procs.push_back(id);
    }
    for (IOProcID id : procs) stopCapture(id);
    // connection_ goes first (it is the last member) while the state it reports into lives.
  }

  // ---- reads

  Result<std::uint32_t> dataSize(ObjectID object, Property property, Scope scope) override {
    // This may wait for the server, so it comes before mutex_ is taken. The other methods that
    // need the server keep the same order.
    if (Status s = connection_.ensureConnected(); s != kOK) return {s, 0};
    if (property == Property::processObjectList || property == Property::devices) {
      // readObjects locks mutex_ itself, so this branch must finish before the lock below. The
      // size is four bytes per object number: three devices give 12, and a failed read gives its
      // status with size 0.
      auto ids = readObjects(object, property);
      return {ids.status, static_cast<std::uint32_t>(4 * ids.value.size())};
    }
    if (property != Property::deviceStreams) return {kUnknownProperty, 0};
    MutexLock lock(mutex_);
    const std::string* key = numbers_.deviceKeyOf(object);
    if (!key) {
      // An aggregate counts as one input stream, the tap, so its size is one object number (4
      // bytes) in every scope but output, where it is 0.
      if (aggregates_.contains(object)) return {kOK, scope == Scope::output ? 0u : 4u};
      return {kBadObject, 0};
    }
    // The device key's prefix tells the direction; a key that does not start with "source:" is
    // treated as an output. A caller finds input devices by a non-zero size in Scope::input.
    const bool isSource = key->starts_with("source:");
    if (!mirror_.liveDevice(*key)) return {kBadObject, 0};
    switch (scope) {
      case Scope::input: return {kOK, isSource ? 4u : 0u};
      case Scope::output: return {kOK, isSource ? 0u : 4u};
      case Scope::global: return {kOK, 4u};
    }
    return {kOK, 4u};
  }

  Result<std::vector<ObjectID>> readObjects(ObjectID object, Property property) override {
    if (Status s = connection_.ensureConnected(); s != kOK) return {s, {}};
    if (object != kSystemObject) return {kUnknownProperty, {}};
    MutexLock lock(mutex_);
    std::vector<ObjectID> ids;
    if (property == Property::processObjectList) {
      for (std::int32_t pid : mirror_.audioPids()) ids.push_back(numbers_.process(pid));
      return {kOK, ids};
    }
    if (property == Property::devices) {
      for (const std::string& key : mirror_.deviceKeys()) ids.push_back(numbers_.device(key));
      // Aggregates exist in this object alone, not on the server, so they are added to the
      // mirrored devices by hand.
      for (const auto& [id, aggregate] : aggregates_) ids.push_back(id);
      return {kOK, ids};
    }
    return {kUnknownProperty, {}};
  }

  Result<std::uint32_t> readUInt32(ObjectID object, Property property) override {
    if (Status s = connection_.ensureConnected(); s != kOK) return {s, 0};
    MutexLock lock(mutex_);
    if (object == kSystemObject) {
      std::optional<std::string> key;
      if (property == Property::defaultSystemOutputDevice) {
        key = mirror_.defaultOutputKey();
      } else if (property == Property::defaultInputDevice) {
        key = mirror_.defaultInputKey();
      } else {
        return {kUnknownProperty, 0};
      }
      // Having no default device is a successful read of 0, not an error; callers must check the
      // value as well as the status.
      return {kOK, key ? numbers_.device(*key) : kNoObject};
    }
    if (const auto pid = numbers_.pidOf(object)) {
      // The signed pid is carried as its bit pattern, so the reader casts it back to a signed
      // 32-bit integer.
      if (property == Property::processPID) return {kOK, static_cast<std::uint32_t>(*pid)};
      if (property == Property::processIsRunningOutput) return {kOK, mirror_.plays(*pid) ? 1u : 0u};
      if (property == Property::processIsRunningInput) {
        return {kOK, mirror_.records(*pid) ? 1u : 0u};
      }
      return {kUnknownProperty, 0};
    }
    if (const std::string* key = numbers_.deviceKeyOf(object)) {
      const bool alive = mirror_.liveDevice(*key);
      // Asked before the check below, because a vanished device must still answer this property
      // with 0; its other properties then give kBadObject.
      if (property == Property::deviceIsAlive) return {kOK, alive ? 1u : 0u};
      if (!alive) return {kBadObject, 0};
      if (property == Property::deviceTransportType) {
        const auto transport = mirror_.transport(*key);
        if (!transport) return {kUnknownProperty, 0};
        return {kOK, *transport};
      }
      return {kUnknownProperty, 0};
    }
    if (aggregates_.contains(object)) {
      if (property == Property::deviceTransportType) return {kOK, kTransportAggregate};
      if (property == Property::deviceIsAlive) {
        // A capture that the server's loss ended stays dead after the server is back.
        bool alive = connection_.connected();
        for (const auto& [id, proc] : procs_) {
          // One ended clock among the device's procedures is enough to make the device dead.
          // Procedures that are not running have no capture and do not count.
          if (proc.device == object && proc.capture) alive &= !proc.capture->clock->ended();
        }
        return {kOK, alive ? 1u : 0u};
      }
      return {kUnknownProperty, 0};
    }
    return {kBadObject, 0};
  }

  Result<std::string> readString(ObjectID object, Property property) override {
    if (Status s = connection_.ensureConnected(); s != kOK) return {s, ""};
    MutexLock lock(mutex_);
    if (const auto pid = numbers_.pidOf(object)) {
      // Only a sandboxed client's portal id is known here; for the others callers take the
      // process's own identity.
      const std::string appId = mirror_.appIdOf(*pid);
      if (appId.empty()) return {kUnknownProperty, ""};
      return {kOK, ProcessIdentity::alias(appId)};
    }
    if (const std::string* key = numbers_.deviceKeyOf(object)) {
      if (property == Property::deviceUID) {
        if (!mirror_.liveDevice(*key)) return {kBadObject, ""};
        // Cuts the key after its first colon, so "source:a:b" gives the UID "a:b"; later colons
        // belong to the device's own name.
        return {kOK, key->substr(key->find(':') + 1)};
      }
      if (property == Property::name) {
        auto description = mirror_.description(*key);
        if (!description) return {kBadObject, ""};
        return {kOK, std::move(*description)};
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
    MutexLock lock(mutex_);
    const auto it = taps_.find(tap);
    if (it == taps_.end()) return {kBadObject, {}};
    // The format follows from the tap's description alone, so this read needs no connection and
    // works before any stream runs.
    return {kOK, StreamFormat{kTapRate, it->second.mono ? 1u : 2u}};
  }

  Result<ObjectID> translatePIDToProcessObject(std::int32_t pid) override {
    if (Status s = connection_.ensureConnected(); s != kOK) return {s, kNoObject};
    MutexLock lock(mutex_);
    const auto pids = mirror_.audioPids();
    // A pid that exists but has no audio at the server is a success with kNoObject, which callers
    // can tell apart from a connection failure by the status.
    if (std::find(pids.begin(), pids.end(), pid) == pids.end()) return {kOK, kNoObject};
    return {kOK, numbers_.process(pid)};
  }

  // ---- steps

  Result<ObjectID> createProcessTap(const TapDescription& description) override {
    if (Status s = connection_.ensureConnected(); s != kOK) return {s, kNoObject};
    MutexLock lock(mutex_);
    const ObjectID id = numbers_.fresh();
    // Nothing is checked or opened here. Numbers of unknown processes are accepted and later
    // skipped by followSources.
    taps_[id] = description;
    return {kOK, id};
  }

  Status destroyProcessTap(ObjectID tap) override {
    MutexLock lock(mutex_);
    // A capture already running goes on with its own copy of the tap, but a later startDevice on
    // an aggregate that reads this tap fails with kBadObject.
    return taps_.erase(tap) ? kOK : kBadObject;
  }

  Result<ObjectID> createAggregateDevice(const AggregateDescription& description) override {
    if (Status s = connection_.ensureConnected(); s != kOK) return {s, kNoObject};
    MutexLock lock(mutex_);
    // The tap must exist before its aggregate is created, and the first tap entry must carry its
    // uuid.
    if (!tapOf(description)) return {kUnsupported, kNoObject};  // only devices that read a tap
    const ObjectID id = numbers_.fresh();
    aggregates_[id] = description;
    return {kOK, id};
  }

  Status destroyAggregateDevice(ObjectID device) override {
    std::vector<IOProcID> procs;
    {
      MutexLock lock(mutex_);
      if (!aggregates_.contains(device)) return kBadObject;
      for (const auto& [id, proc] : procs_) {
        if (proc.device == device) procs.push_back(id);
      }
    }
    // destroyIOProc locks mutex_ itself, hence the copied ids. A procedure that another caller has
    // removed meanwhile just returns kBadObject, which is ignored here.
    for (IOProcID id : procs) destroyIOProc(device, id);
    MutexLock lock(mutex_);
    aggregates_.erase(device);
    return kOK;
  }

  Result<IOProcID> createIOProc(ObjectID device, Executor& executor, IOBlock block) override {
    MutexLock lock(mutex_);
    if (!aggregates_.contains(device)) return {kBadObject, 0};
    // Counting starts at 1, so 0 stays free to mean no procedure.
    const IOProcID id = nextProc_++;
    // The block is held by shared pointer because the clock made at each start is handed it too.
    // The empty last field means the procedure is not running.
    procs_[id] = Proc{device, &executor, std::make_shared<IOBlock>(std::move(block)), nullptr};
    return {kOK, id};
  }

  Status destroyIOProc(ObjectID device, IOProcID proc) override {
    {
      MutexLock lock(mutex_);
      const auto it = procs_.find(proc);
      // A procedure number is accepted only together with the device it was created on.
      if (it == procs_.end() || it->second.device != device) return kBadObject;
    }
    // Stopping comes before erasing because stopCapture finds the capture through procs_. It does
    // nothing if the procedure is not running.
    stopCapture(proc);
    MutexLock lock(mutex_);
    procs_.erase(proc);
    return kOK;
  }

  Status startDevice(ObjectID device, IOProcID proc) override {
    if (Status s = connection_.ensureConnected(); s != kOK) return s;
    auto capture = std::make_unique<Capture>();
    {
      MutexLock lock(mutex_);
      const auto it = procs_.find(proc);
      if (it == procs_.end() || it->second.device != device) return kBadObject;
      if (it->second.capture) return kOK;  // already running
      const TapDescription* tap = tapOf(aggregates_.at(device));
      // The aggregate keeps only the tap's uuid, so the tap is looked up afresh at each start.
      if (!tap) return kBadObject;  // its tap was destroyed
      capture->tap = *tap;
      capture->clock = std::make_unique<CaptureClock>(tap->mono ? 1 : 2, *it->second.executor,
                                                      it->second.block);
    }
    // Ownership moves into procs_ below, while this pointer stays valid for the calls after it.
    Capture* raw = capture.get();
    {
      // The main loop's lock is held from registering the capture to opening its first streams, so
      // no server event is handled in between. mutex_ is released before followSources, which
      // takes it itself.
      PulseConnection::Lock loop(connection_);
      {
        MutexLock lock(mutex_);
        procs_.at(proc).capture = std::move(capture);
        captures_.insert(raw);
      }
      followSources(*raw);
    }
    // Started with no lock held and after the first streams were asked for. A tap with nothing to
    // record yet still starts, and its streams are opened as later events bring them.
    raw->clock->start();
    return kOK;
  }

  Status stopDevice(ObjectID device, IOProcID proc) override {
    {
      MutexLock lock(mutex_);
      const auto it = procs_.find(proc);
      if (it == procs_.end() || it->second.device != device) return kBadObject;
    }
    stopCapture(proc);
    return kOK;
  }

 private:
  struct Proc {
    ObjectID device = kNoObject;
    Executor* executor = nullptr;
    std::shared_ptr<IOBlock> block;
    std::unique_ptr<Capture> capture;  // while running
  };

  // mutex_ held: the tap an aggregate reads, if it still exists.
  const TapDescription* tapOf(const AggregateDescription& aggregate) const {
    // Only the first tap entry counts; further taps and the subdevices are not looked at. The
    // returned pointer refers into taps_, so it is good only while mutex_ stays held.
    if (aggregate.taps.empty()) return nullptr;
    for (const auto& [id, tap] : taps_) {
      if (tap.uuid == aggregate.taps[0].uid) return &tap;
    }
    return nullptr;
  }

  // ---- the server's state, on the main loop with its lock held

  void onReady(pa_context* context) {
    // The callback and the subscription come before the list requests, so a change that happens
    // while the lists are on their way still arrives as an event. Releasing an operation drops our
    // reference and does not cancel the request.
    pa_context_set_subscribe_callback(context, &PulseAudioHardware::onEvent, this);
    pa_operation_unref(pa_context_subscribe(
        context,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK |
                                            PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SINK_INPUT |
                                            PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr));
    // Must equal the number of requests below, as each answer ends in one listDone. Too high a
    // number would mean the connection is never marked as connected.
    pendingLists_ = 5;
    pa_operation_unref(pa_context_get_server_info(context, &onServerInfo, this));
    pa_operation_unref(pa_context_get_sink_info_list(context, &onSinkInfo, this));
    pa_operation_unref(pa_context_get_source_info_list(context, &onSourceInfo, this));
    pa_operation_unref(pa_context_get_sink_input_info_list(context, &onSinkInputInfo, this));
    pa_operation_unref(pa_context_get_source_output_info_list(context, &onSourceOutputInfo, this));
  }

  void onLost(bool wasConnected, const std::string& why) {
    {
      MutexLock lock(mutex_);
      mirror_.clear();
      // Clocks end in the same locked section that clears the mirror, so followSources, which
      // checks ended() under mutex_, cannot reopen streams for these captures afterwards.
      for (Capture* capture : captures_) capture->clock->end();
    }
    if (wasConnected) report("Audio server connection lost (" + why + "); running captures ended");
    // The streams belong to the lost context and are released here. The Capture itself stays in
    // procs_ until its procedure is stopped or destroyed.
    for (Capture* capture : capturesSnapshot()) dropInputs(*capture);
  }

  // The first picture is complete once all five lists are in.
  void listDone() {
    if (pendingLists_ > 0 && --pendingLists_ == 0) connection_.markConnected();
    refreshCaptures();
  }

  static void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (info) {
      MutexLock lock(self->mutex_);
      self->mirror_.setDefaults(*info);
    }
    // Server info arrives in a single call without an end marker, so a failed answer (null info)
    // is counted here as well.
    self->listDone();
  }

  static void onSinkInfo(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    // eol is positive at the end of a list and negative on an error. Both count as done, so one
    // failed list does not hold up the connection for good.
    if (eol) return self->listDone();
    if (!info) return;
    MutexLock lock(self->mutex_);
    self->mirror_.sinks[info->index] = sinkOf(*info);
  }

  static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (eol) return self->listDone();
    if (!info) return;
    MutexLock lock(self->mutex_);
    self->mirror_.sources[info->index] = sourceOf(*info);
  }

  static void onSinkInputInfo(pa_context*, const pa_sink_input_info* info, int eol,
                              void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (eol) return self->listDone();
    if (!info) return;
    MutexLock lock(self->mutex_);
    self->mirror_.sinkInputs[info->index] = sinkInputOf(*info);
  }

  static void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol,
                                 void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    if (eol) return self->listDone();
    if (!info) return;
    MutexLock lock(self->mutex_);
    self->mirror_.sourceOutputs[info->index] = sourceOutputOf(*info);
  }

  // Single-object answers after an event end with eol as well; they refresh without counting.
  static void onSinkInputUpdate(pa_context* c, const pa_sink_input_info* info, int eol, void* u) {
    // The refresh waits for the end marker, when the new entry is already in the mirror. Going
    // through listDone instead would disturb the count of the first five lists.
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
      MutexLock lock(self->mutex_);
      self->mirror_.setDefaults(*info);
    }
    self->refreshCaptures();
  }

  static void onEvent(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index,
                      void* userdata) {
    auto* self = static_cast<PulseAudioHardware*>(userdata);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const bool removed = (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) == PA_SUBSCRIPTION_EVENT_REMOVE;
    // A removed object can no longer be queried, so its index alone is used to erase it. New and
    // changed objects take the same path below: ask for the current state and overwrite the entry.
    if (removed) {
      {
        MutexLock lock(self->mutex_);
        ServerMirror& mirror = self->mirror_;
        switch (facility) {
          case PA_SUBSCRIPTION_EVENT_SINK: mirror.sinks.erase(index); break;
          case PA_SUBSCRIPTION_EVENT_SOURCE: mirror.sources.erase(index); break;
          case PA_SUBSCRIPTION_EVENT_SINK_INPUT: mirror.sinkInputs.erase(index); break;
          case PA_SUBSCRIPTION_EVENT_SOURCE_OUTPUT: mirror.sourceOutputs.erase(index); break;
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
    // op is null for facilities not handled above and when libpulse could not issue the request.
    if (op) pa_operation_unref(op);
  }

  // ---- following each capture's streams, on the main loop with its lock held

  std::vector<Capture*> capturesSnapshot() {
    // A copy, because followSources locks mutex_ itself. The pointers stay valid while the main
    // loop's lock is held, since stopCapture needs that lock to take a capture out.
    MutexLock lock(mutex_);
    return {captures_.begin(), captures_.end()};
  }

  void refreshCaptures() {
    for (Capture* capture : capturesSnapshot()) followSources(*capture);
  }

  // Makes the capture's streams match what it taps now.
  void followSources(Capture& capture) {
    TapStreams wanted;
    {
      MutexLock lock(mutex_);
      // Until the first picture is complete the mirror is partial, and acting on it could close
      // streams that are still wanted. A capture ended by a lost server gets no new streams after
      // a reconnect.
      if (!connection_.connected() || capture.clock->ended()) return;
      std::set<std::int32_t> pids;
      for (ObjectID object : capture.tap.processes) {
        if (const auto pid = numbers_.pidOf(object)) pids.insert(*pid);
      }
      // The wish list is worked out under mutex_ and kept as a copy, so the stream calls below run
      // without that lock.
      wanted = wantedStreams(capture.tap.exclusive, pids, mirror_);
    }
    TapStreams running;
    for (const auto& [key, input] : capture.inputs) running[key] = input->device;
    const StreamPlan plan = planStreams(wanted, running, capture.lostInputs, capture.deadInputs);
    if (plan.wholeOutputLost) report("Call audio: the output device being recorded went away");
    // Closing comes before opening because the map holds one stream per key. If a key is in both
    // lists, say to record another monitor, the old stream must be gone before the new one takes
    // its place.
    for (std::uint32_t key : plan.close) closeInput(capture, key);
    capture.lostInputs.clear();
    // Carried over to the next follow, so planStreams can take earlier results into account.
    capture.deadInputs = plan.dead;
    for (const auto& [key, monitor] : plan.open) {
      // A stream that could not be opened is left out of the map, so the next follow sees it as
      // not running.
      if (auto* input = openInput(capture, key, monitor)) capture.inputs[key] = input;
    }
  }

  Capture::Input* openInput(Capture& capture, std::uint32_t key, const std::string& monitor) {
    const std::uint32_t channels = capture.clock->channels();
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kTapRate, static_cast<std::uint8_t>(channels)};
    pa_stream* stream = pa_stream_new(connection_.context(), "Pindrel call audio", &spec, nullptr);
    if (!stream) return nullptr;
    // Narrows the recording to one sink input and has to be set before the stream connects. For
    // kWholeOutput it is skipped, so the monitor source is recorded with everything that plays on
    // it.
    if (key != kWholeOutput && pa_stream_set_monitor_stream(stream, key) < 0) {
      pa_stream_unref(stream);
      return nullptr;
    }
    auto* input = new Capture::Input{&capture, stream, key, monitor};
    pa_stream_set_read_callback(stream, &PulseAudioHardware::onRead, input);
    pa_stream_set_state_callback(stream, &PulseAudioHardware::onStreamState, input);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    // These three matter for playback only; the largest value leaves them, like maxlength, to the
    // server.
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    // Four cycles a fragment: the clock trails by more than that, so a fragment that comes a
    // little late still finds its cycles unmixed, and the server and our loop wake a quarter as
    // often as with one cycle a fragment.
    attr.fragsize = kFragmentFrames * channels * sizeof(float);
    // ADJUST_LATENCY lets the server set the source's latency to suit fragsize. DONT_MOVE keeps
    // the stream on the monitor it was opened for, so that input->device stays true; when that
    // source goes away the stream ends and is reported through onStreamState.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE);
    if (pa_stream_connect_record(stream, monitor.c_str(), &attr, flags) < 0) {
      releaseInput(input);
      return nullptr;
    }
    return input;
  }

  // The key is taken by value on purpose: dropInputs passes it from the very map entry that is
  // erased here, and a reference would dangle before the clock's remove.
  void closeInput(Capture& capture, std::uint32_t key) {
    const auto it = capture.inputs.find(key);
    if (it == capture.inputs.end()) return;
    Capture::Input* input = it->second;
    capture.inputs.erase(it);
    capture.clock->remove(key);
    releaseInput(input);
  }

  // `input` is in no capture's map.
  static void releaseInput(Capture::Input* input) {
    // Callbacks are cleared first because disconnecting changes the stream's state, and a late
    // call would then reach the deleted input. It also keeps a deliberate close out of lostInputs.
    pa_stream_set_read_callback(input->stream, nullptr, nullptr);
    pa_stream_set_state_callback(input->stream, nullptr, nullptr);
    // In the other states the stream was never connected or has already ended, so there is nothing
    // to disconnect and dropping the reference is enough.
    if (pa_stream_get_state(input->stream) == PA_STREAM_READY ||
        pa_stream_get_state(input->stream) == PA_STREAM_CREATING) {
      pa_stream_disconnect(input->stream);
    }
    pa_stream_unref(input->stream);
    delete input;
  }

  void dropInputs(Capture& capture) {
    while (!capture.inputs.empty()) closeInput(capture, capture.inputs.begin()->first);
  }

  static void onRead(pa_stream*, std::size_t, void* userdata) {
    readStream(*static_cast<Capture::Input*>(userdata));
  }

  // Pushes what the stream holds to its capture's clock.
  static void readStream(Capture::Input& input) {
    pa_stream* stream = input.stream;
    CaptureClock& clock = *input.capture->clock;
    // Where on the tap's time line the newest sample read now belongs.
    const std::uint64_t arrival = clock.arrivalNow();
    const std::size_t frameBytes = clock.channels() * sizeof(float);
    const void* data = nullptr;
    std::size_t bytes = 0;
    while (std::size_t readable = pa_stream_readable_size(stream)) {
      // libpulse signals an error with this value, which would otherwise pass for a huge amount of
      // data.
      if (readable == static_cast<std::size_t>(-1)) return;
      // Zero bytes means the buffer is empty, and then pa_stream_drop must not be called.
      if (pa_stream_peek(stream, &data, &bytes) < 0 || bytes == 0) return;
      // Fragments read together arrived together: each ends before the ones still queued.
      const std::uint64_t queuedAfter = (readable - std::min(readable, bytes)) / frameBytes;
      const std::uint64_t ends = arrival - std::min<std::uint64_t>(arrival, queuedAfter);
      if (data) {
        // push takes a span counted in floats, while pushSilence takes a length in frames.
        clock.push(input.key, std::span(static_cast<const float*>(data), bytes / sizeof(float)),
                   ends);
      } else {
        // A hole the server reports: its length stays in the stream's time, as silence.
        clock.pushSilence(input.key, bytes / frameBytes, ends);
      }
      // Comes after the push, since data points into the stream's own buffer. A hole has to be
      // dropped too, or the next peek would return it again.
      pa_stream_drop(stream);
    }
  }

  static void onStreamState(pa_stream* stream, void* userdata) {
    auto* input = static_cast<Capture::Input*>(userdata);
    const auto state = pa_stream_get_state(stream);
    // Only notes the loss: the stream is still inside its own callback and stays in the map until
    // a later followSources or dropInputs releases it.
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
      input->capture->lostInputs.insert(input->key);
    }
  }

  // Any thread but the main loop's.
  void stopCapture(IOProcID proc) {
    Capture* capture = nullptr;
    {
      MutexLock lock(mutex_);
      const auto it = procs_.find(proc);
      if (it == procs_.end() || !it->second.capture) return;
      capture = it->second.capture.get();
    }
    {
      // What the server has brought in up to now goes on with the rest.
      PulseConnection::Lock loop(connection_);
      // Done before the clock stops, as samples read afterwards would miss the final cycles.
      for (const auto& [key, input] : capture->inputs) readStream(*input);
    }
    // No lock is held here, since stopping may have to wait for a thread. The streams are still
    // open meanwhile and may go on pushing, so the clock has to outlive them.
    capture->clock->stop();
    std::unique_ptr<Capture> owned;
    {
      PulseConnection::Lock loop(connection_);
      {
        MutexLock lock(mutex_);
        // Unregistered before its streams are closed, under the same hold of the main loop's lock,
        // so no refresh can open new ones.
        captures_.erase(capture);
      }
      dropInputs(*capture);
      MutexLock lock(mutex_);
      // Leaves the procedure in place but not running, ready for another startDevice. owned is
      // declared outside this block so that the capture and its clock are destroyed after both
      // locks are released.
      owned = std::move(procs_.at(proc).capture);
    }
  }

  // Lists of the first picture still to come; it is set in onReady and counted down in listDone.
  int pendingLists_ = 0;  // under the main loop's lock

  Mutex mutex_;  // guards the fields below
  ServerMirror mirror_;
  ObjectNumbers numbers_;
  std::map<ObjectID, TapDescription> taps_;
  std::map<ObjectID, AggregateDescription> aggregates_;
  std::map<IOProcID, Proc> procs_;
  std::set<Capture*> captures_;
  IOProcID nextProc_ = 1;

  // Last: destroyed first, while everything its callbacks reach still lives.
  PulseConnection connection_;
};

}  // namespace

// Each call makes a separate object with its own connection and object numbers, so numbers from
// one must not be used with another.
std::shared_ptr<AudioHardware> makePulseAudioHardware() {
  return std::make_shared<PulseAudioHardware>();
}

// The static is initialised once even if several threads make the first call together.
AudioHardware& systemAudioHardware() {
  // Never destroyed: captures may still run while the process exits.
  static auto* hardware = new PulseAudioHardware();
  return *hardware;
}

}  // namespace pindrel::platform::audio_hw
