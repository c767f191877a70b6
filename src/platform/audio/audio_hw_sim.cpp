/*
 * Answers audio hardware calls from in-memory tables, so capture code can run with no real device.
 * A public call locks one mutex, asks readFailure or stepFailure whether a failure was planted for
 * it, and otherwise looks up or changes the tables. Creation builds a chain: an aggregate device
 * must exist before an IO procedure can be made on it, and that procedure must be started before
 * pushCycle feeds it. Pushed samples travel as tasks on the procedure's executor, and each task
 * carries a generation number so that stopping or destroying the procedure cancels what is still
 * queued.
 */
#include "platform/audio/audio_hw_sim.h"

#include <algorithm>
#include <atomic>

namespace pindrel::platform::audio_hw {
namespace {

// Pairs the status with a value-initialised T, so a caller that reads the value despite the error
// gets zero or an empty container.
template <class T>
Result<T> failed(Status status) {
  return Result<T>{status, T{}};
}

// Turns a table entry the test left unset into kUnknownProperty: the object exists but does not
// answer for that property.
template <class T>
Result<T> fromOptional(const std::optional<T>& value) {
  if (!value) return failed<T>(kUnknownProperty);
  return Result<T>{kOK, *value};
}

// These spellings end up in stepLog(), so changing one breaks tests that compare log entries.
const char* stepName(SimulatedAudioHardware::Step step) {
  using enum SimulatedAudioHardware::Step;
  switch (step) {
    case createProcessTap: return "createProcessTap";
    case destroyProcessTap: return "destroyProcessTap";
    case createAggregateDevice: return "createAggregateDevice";
    case destroyAggregateDevice: return "destroyAggregateDevice";
    case createIOProc: return "createIOProc";
    case destroyIOProc: return "destroyIOProc";
    case startDevice: return "startDevice";
    case stopDevice: return "stopDevice";
  }
  // Reached only by a value outside the enumerators; with no default case above, a compiler can
  // still warn about a step that was added without a name.
  return "?";
}

}  // namespace

void SimulatedAudioHardware::addProcess(Process process) {
  std::lock_guard lock(mutex_);
  processes_.push_back(std::move(process));
}

void SimulatedAudioHardware::addDevice(Device device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
}

// Touches only the listed devices: a default that names this id keeps naming it, and aggregates,
// which live in their own table, are not removed here.
void SimulatedAudioHardware::removeDevice(ObjectID id) {
  std::lock_guard lock(mutex_);
  std::erase_if(devices_, [id](const Device& d) { return d.id == id; });
}

void SimulatedAudioHardware::setDefaultInputDevice(ObjectID id) {
  std::lock_guard lock(mutex_);
  defaultInput_ = id;
}

void SimulatedAudioHardware::setDefaultSystemOutputDevice(ObjectID id) {
  std::lock_guard lock(mutex_);
  defaultOutput_ = id;
}

// The process id is not checked against the listed processes, so a pid can map to an object whose
// reads then fail with kBadObject.
void SimulatedAudioHardware::mapPID(std::int32_t pid, ObjectID process) {
  std::lock_guard lock(mutex_);
  pids_[pid] = process;
}

// Affects later taps only, since createProcessTap copies the format into the new tap's entry.
void SimulatedAudioHardware::setTapFormat(StreamFormat format) {
  std::lock_guard lock(mutex_);
  tapFormat_ = format;
}

// Empties what the test listed and resets the defaults. Planted failures, the tap format, live
// taps, aggregates and procedures, the recorded descriptions and the step log all stay.
void SimulatedAudioHardware::clear() {
  std::lock_guard lock(mutex_);
  processes_.clear();
  devices_.clear();
  pids_.clear();
  defaultInput_ = defaultOutput_ = kNoObject;
}

// Planting again for the same property and object replaces the status. A failure given without an
// object is a separate entry and does not overwrite one for a specific object.
void SimulatedAudioHardware::failRead(Property property, Status status,
                                      std::optional<ObjectID> object) {
  std::lock_guard lock(mutex_);
  readFailures_[{property, object}] = status;
}

// Holds for every later call of the step, not just the next one, until clearFailures().
void SimulatedAudioHardware::failStep(Step step, Status status) {
  std::lock_guard lock(mutex_);
  stepFailures_[step] = status;
}

void SimulatedAudioHardware::giveNoIOProcID(bool on) {
  std::lock_guard lock(mutex_);
  noIOProcID_ = on;
}

void SimulatedAudioHardware::clearFailures() {
  std::lock_guard lock(mutex_);
  readFailures_.clear();
  stepFailures_.clear();
  noIOProcID_ = false;
}

int SimulatedAudioHardware::liveTaps() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(taps_.size());
}

int SimulatedAudioHardware::liveAggregates() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(aggregates_.size());
}

int SimulatedAudioHardware::liveIOProcs() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(ioProcs_.size());
}

// Counts devices, not procedures: two running procedures on one device add a single entry to the
// set, so the result is 1 while liveIOProcs() gives 2.
int SimulatedAudioHardware::runningDevices() const {
  std::lock_guard lock(mutex_);
  std::set<ObjectID> running;
  for (const auto& [id, proc] : ioProcs_) {
    if (proc.running) running.insert(proc.device);
  }
  return static_cast<int>(running.size());
}

// Includes descriptions whose creation failed, because they are recorded before the failure check.
// The copy lets the caller read it without the lock.
std::vector<TapDescription> SimulatedAudioHardware::tapDescriptions() const {
  std::lock_guard lock(mutex_);
  return tapDescriptions_;
}

std::vector<AggregateDescription> SimulatedAudioHardware::aggregateDescriptions() const {
  std::lock_guard lock(mutex_);
  return aggregateDescriptions_;
}

std::vector<std::string> SimulatedAudioHardware::stepLog() const {
  std::lock_guard lock(mutex_);
  return stepLog_;
}

void SimulatedAudioHardware::pushCycle(const std::vector<float>& interleaved,
                                       std::uint32_t channels) {
  // Guards the division below.
  if (channels == 0) return;
  // Whole frames only: 960 samples in 2 channels make 480 frames, and 961 samples still make 480.
  const auto frames = static_cast<std::uint32_t>(interleaved.size() / channels);
  std::lock_guard lock(mutex_);
  for (auto& [id, proc] : ioProcs_) {
    if (!proc.running) continue;
    // The cycle carries the time of its first frame, so the old value is taken before advancing.
    // Two pushes of 480 frames arrive with sample times 0 and 480. Stopping does not reset the
    // count, so a restarted procedure carries on from where it was.
    const std::uint64_t sampleTime = proc.sampleTime;
    proc.sampleTime += frames;
    // The task owns or shares all it uses: its own copy of the samples, and shared pointers to the
    // block and the generation. It therefore stays valid after the procedure's table entry is
    // erased. The generation's value is read now, at queueing time, to be compared when the task
    // runs.
    proc.executor->async([block = proc.block, generation = proc.generation,
                          expected = proc.generation->load(), samples = interleaved, channels,
                          frames, sampleTime] {
      // A stop or destroy since the push has raised the counter, for example from 0 to 1 while
      // this task expects 0, so the cycle is dropped.
      if (generation->load() != expected) return;
      (*block)(IOCycle{samples.data(), channels, frames, sampleTime});
    });
  }
}

// Looks for a failure planted for this very object first, then for one planted for every object,
// so the specific status wins when both exist. Reads only the table and takes no lock: the caller
// must hold mutex_, which is not recursive.
std::optional<Status> SimulatedAudioHardware::readFailure(Property property,
                                                          ObjectID object) const {
  if (auto it = readFailures_.find({property, object}); it != readFailures_.end()) {
    return it->second;
  }
  if (auto it = readFailures_.find({property, std::nullopt}); it != readFailures_.end()) {
    return it->second;
  }
  return std::nullopt;
}

// Logs the step as well as looking up its failure, so each step calls it exactly once, with mutex_
// held. Logging comes first, which is why failed steps appear in the log too. Creating a tap or an
// aggregate passes no object, as no id exists yet.
std::optional<Status> SimulatedAudioHardware::stepFailure(Step step,
                                                          std::optional<std::uint32_t> object) {
  std::string entry = stepName(step);
  if (object) entry += " " + std::to_string(*object);
  stepLog_.push_back(std::move(entry));
  if (auto it = stepFailures_.find(step); it != stepFailures_.end()) return it->second;
  return std::nullopt;
}

// Taps and aggregates draw from this one counter, so their ids never coincide: from the start
// value, a first tap gets 0x1000 and an aggregate after it 0x1001. A creation that fails
// beforehand uses up no id. The caller holds mutex_.
ObjectID SimulatedAudioHardware::nextObject() { return next_++; }

// Sizes are in bytes, at 4 per object id, and must agree with what readObjects returns for the
// same list.
Result<std::uint32_t> SimulatedAudioHardware::dataSize(ObjectID object, Property property,
                                                       Scope scope) {
  std::lock_guard lock(mutex_);
  if (auto status = readFailure(property, object)) return failed<std::uint32_t>(*status);
  if (property == Property::deviceStreams) {
    for (const auto& d : devices_) {
      if (d.id != object) continue;
      // A device with 1 input and 2 output streams answers 4, 8 and 12 bytes for input, output and
      // global.
      switch (scope) {
        case Scope::input: return {kOK, 4 * d.inputStreams};
        case Scope::output: return {kOK, 4 * d.outputStreams};
        case Scope::global: return {kOK, 4 * (d.inputStreams + d.outputStreams)};
      }
    }
    // An aggregate reports one stream in whichever scope is asked.
    if (aggregates_.contains(object)) return {kOK, 4};
    return failed<std::uint32_t>(kBadObject);
  }
  if (object == kSystemObject && property == Property::processObjectList) {
    return {kOK, static_cast<std::uint32_t>(4 * processes_.size())};
  }
  if (object == kSystemObject && property == Property::devices) {
    return {kOK, static_cast<std::uint32_t>(4 * (devices_.size() + aggregates_.size()))};
  }
  return failed<std::uint32_t>(kUnknownProperty);
}

// Only the system object has lists to read; another object gets kUnknownProperty, whether or not
// it exists.
Result<std::vector<ObjectID>> SimulatedAudioHardware::readObjects(ObjectID object,
                                                                  Property property) {
  std::lock_guard lock(mutex_);
  using Ids = std::vector<ObjectID>;
  if (auto status = readFailure(property, object)) return failed<Ids>(*status);
  if (object != kSystemObject) return failed<Ids>(kUnknownProperty);
  Ids ids;
  switch (property) {
    case Property::processObjectList:
      for (const auto& p : processes_) ids.push_back(p.id);
      return {kOK, ids};
    case Property::devices:
      for (const auto& d : devices_) ids.push_back(d.id);
      // Aggregates follow the listed devices, in ascending id order because they come from a map.
      for (const auto& [id, description] : aggregates_) ids.push_back(id);
      return {kOK, ids};
    // Spelled out in place of a default case, so that a compiler can point here when a property is
    // added.
    case Property::defaultInputDevice:
    case Property::defaultSystemOutputDevice:
    case Property::processPID:
    case Property::processBundleID:
    case Property::processIsRunningInput:
    case Property::processIsRunningOutput:
    case Property::name:
    case Property::deviceUID:
    case Property::deviceStreams:
    case Property::deviceTransportType:
    case Property::deviceIsAlive:
    case Property::tapFormat:
      break;
  }
  return failed<Ids>(kUnknownProperty);
}

// Searches processes, then devices, then aggregates, and the first entry with the id decides the
// answer. An id listed in two tables is therefore seen only as the earlier kind. kUnknownProperty
// means the object was found but lacks the property; kBadObject means no table has it.
Result<std::uint32_t> SimulatedAudioHardware::readUInt32(ObjectID object, Property property) {
  std::lock_guard lock(mutex_);
  using U = std::uint32_t;
  if (auto status = readFailure(property, object)) return failed<U>(*status);
  if (object == kSystemObject) {
    // With no default set this succeeds with kNoObject, so callers must check the value as well as
    // the status.
    if (property == Property::defaultInputDevice) return {kOK, defaultInput_};
    if (property == Property::defaultSystemOutputDevice) return {kOK, defaultOutput_};
    return failed<U>(kUnknownProperty);
  }
  for (const auto& p : processes_) {
    if (p.id != object) continue;
    if (property == Property::processPID) {
      if (!p.pid) return failed<U>(kUnknownProperty);
      // The pid passes through as unsigned bits; a caller converts it back to a signed value.
      return {kOK, static_cast<U>(*p.pid)};
    }
    // A property that is not one of the two flags yields an empty optional, just like a flag the
    // test left unset, so both end in kUnknownProperty below.
    const auto flag = property == Property::processIsRunningInput    ? p.runningInput
                      : property == Property::processIsRunningOutput ? p.runningOutput
                                                                     : std::nullopt;
    if (!flag) return failed<U>(kUnknownProperty);
    return {kOK, *flag ? 1u : 0u};
  }
  for (const auto& d : devices_) {
    if (d.id != object) continue;
    if (property == Property::deviceTransportType) return fromOptional(d.transportType);
    if (property == Property::deviceIsAlive) return {kOK, 1};
    return failed<U>(kUnknownProperty);
  }
  if (aggregates_.contains(object)) {
    if (property == Property::deviceTransportType) return {kOK, kTransportAggregate};
    if (property == Property::deviceIsAlive) return {kOK, 1};
    return failed<U>(kUnknownProperty);
  }
  return failed<U>(kBadObject);
}

// Same search order and error split as readUInt32, except that the system object has no strings
// and gets no branch of its own.
Result<std::string> SimulatedAudioHardware::readString(ObjectID object, Property property) {
  std::lock_guard lock(mutex_);
  using S = std::string;
  if (auto status = readFailure(property, object)) return failed<S>(*status);
  for (const auto& p : processes_) {
    if (p.id != object) continue;
    if (property == Property::processBundleID) return fromOptional(p.bundleID);
    return failed<S>(kUnknownProperty);
  }
  for (const auto& d : devices_) {
    if (d.id != object) continue;
    if (property == Property::name) return fromOptional(d.name);
    if (property == Property::deviceUID) return fromOptional(d.uid);
    return failed<S>(kUnknownProperty);
  }
  if (aggregates_.contains(object)) {
    const auto& description = aggregates_.at(object);
    if (property == Property::name) return {kOK, description.name};
    if (property == Property::deviceUID) return {kOK, description.uid};
    return failed<S>(kUnknownProperty);
  }
  return failed<S>(kBadObject);
}

Result<StreamFormat> SimulatedAudioHardware::readTapFormat(ObjectID tap) {
  std::lock_guard lock(mutex_);
  if (auto status = readFailure(Property::tapFormat, tap)) return failed<StreamFormat>(*status);
  if (auto it = taps_.find(tap); it != taps_.end()) return {kOK, it->second};
  return failed<StreamFormat>(kBadObject);
}

// A pid without a mapping is a success with kNoObject, not an error.
Result<ObjectID> SimulatedAudioHardware::translatePIDToProcessObject(std::int32_t pid) {
  std::lock_guard lock(mutex_);
  // The translation has no property of its own to fail, so it shares the process list's: planting
  // a failure there breaks both ways of finding a process.
  if (auto status = readFailure(Property::processObjectList, kSystemObject)) {
    return failed<ObjectID>(*status);
  }
  if (auto it = pids_.find(pid); it != pids_.end()) return {kOK, it->second};
  return {kOK, kNoObject};
}

Result<ObjectID> SimulatedAudioHardware::createProcessTap(const TapDescription& description) {
  std::lock_guard lock(mutex_);
  tapDescriptions_.push_back(description);
  if (auto status = stepFailure(Step::createProcessTap)) {
    return failed<ObjectID>(*status);
  }
  const ObjectID id = nextObject();
  taps_[id] = tapFormat_;
  return {kOK, id};
}

// When a failure is planted the tap stays in the table, so liveTaps() still counts it, and a later
// attempt can succeed once failures are cleared.
Status SimulatedAudioHardware::destroyProcessTap(ObjectID tap) {
  std::lock_guard lock(mutex_);
  if (auto status = stepFailure(Step::destroyProcessTap, tap)) {
    return *status;
  }
  return taps_.erase(tap) ? kOK : kBadObject;
}

Result<ObjectID> SimulatedAudioHardware::createAggregateDevice(
    const AggregateDescription& description) {
  std::lock_guard lock(mutex_);
  aggregateDescriptions_.push_back(description);
  if (auto status = stepFailure(Step::createAggregateDevice)) {
    return failed<ObjectID>(*status);
  }
  const ObjectID id = nextObject();
  aggregates_[id] = description;
  return {kOK, id};
}

Status SimulatedAudioHardware::destroyAggregateDevice(ObjectID device) {
  std::lock_guard lock(mutex_);
  if (auto status = stepFailure(Step::destroyAggregateDevice, device)) {
    return *status;
  }
  // An unknown device returns before the procedures are touched.
  if (!aggregates_.erase(device)) return kBadObject;
  // A destroyed device takes its procedures with it.
  std::erase_if(ioProcs_, [device](auto& entry) {
    if (entry.second.device != device) return false;
    ++*entry.second.generation;
    return true;
  });
  return kOK;
}

// Accepts aggregates only: a device added with addDevice gets kBadObject. The executor is kept as
// a plain pointer and must outlive the procedure, while the block goes into a shared pointer so
// that queued cycles can keep it alive.
Result<IOProcID> SimulatedAudioHardware::createIOProc(ObjectID device, Executor& executor,
                                                      IOBlock block) {
  std::lock_guard lock(mutex_);
  if (auto status = stepFailure(Step::createIOProc, device)) {
    return failed<IOProcID>(*status);
  }
  if (!aggregates_.contains(device)) return failed<IOProcID>(kBadObject);
  // Real ids start at 1, so 0 stands for none. Nothing is stored, and the block is discarded.
  if (noIOProcID_) return {kOK, 0};
  const IOProcID id = nextProc_++;
  ioProcs_[id] = IOProc{device, &executor, std::make_shared<IOBlock>(std::move(block)), false, 0,
                        std::make_shared<std::atomic<std::uint64_t>>(0)};
  return {kOK, id};
}

Status SimulatedAudioHardware::destroyIOProc(ObjectID device, IOProcID proc) {
  std::lock_guard lock(mutex_);
  if (auto status = stepFailure(Step::destroyIOProc, proc)) {
    return *status;
  }
  auto it = ioProcs_.find(proc);
  // The procedure must belong to the device named; a valid id paired with another device is
  // refused and left alone.
  if (it == ioProcs_.end() || it->second.device != device) return kBadObject;
  // Raised before the entry goes, since queued tasks share this counter and would otherwise still
  // run the block.
  ++*it->second.generation;
  ioProcs_.erase(it);
  return kOK;
}

// Leaves the generation alone, so starting a running procedure again drops nothing that is queued.
Status SimulatedAudioHardware::startDevice(ObjectID device, IOProcID proc) {
  std::lock_guard lock(mutex_);
  if (auto status = stepFailure(Step::startDevice, proc)) {
    return *status;
  }
  auto it = ioProcs_.find(proc);
  if (it == ioProcs_.end() || it->second.device != device) return kBadObject;
  it->second.running = true;
  return kOK;
}

Status SimulatedAudioHardware::stopDevice(ObjectID device, IOProcID proc) {
  std::lock_guard lock(mutex_);
  if (auto status = stepFailure(Step::stopDevice, proc)) {
    return *status;
  }
  auto it = ioProcs_.find(proc);
  if (it == ioProcs_.end() || it->second.device != device) return kBadObject;
  it->second.running = false;
  // The running flag only keeps pushCycle from queueing more; this drops what is already queued.
  // It is never wound back: after a stop raises it from 0 to 1, a restart queues cycles that
  // expect 1, and older ones expecting 0 stay dropped.
  ++*it->second.generation;
  return kOK;
}

}  // namespace pindrel::platform::audio_hw
