#pragma once
// A table-driven audio hardware for tests: the test lists processes and devices with the property
// values each read gives, makes any read or any step fail with a status of its choice, counts
// what is alive, keeps every description it was given, and pushes IO cycles to running devices.
//
// Threading: any thread; one lock guards the tables and is never held while an IO block runs.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "platform/audio/audio_hw.h"

namespace pindrel::platform::audio_hw {

class SimulatedAudioHardware final : public AudioHardware {
 public:
  // A process object. An absent value makes that property's read fail with kUnknownProperty.
  struct Process {
    ObjectID id = kNoObject;
    std::optional<std::int32_t> pid;
    std::optional<std::string> bundleID;
    std::optional<bool> runningInput;
    std::optional<bool> runningOutput;
  };
  // A device. An absent value makes that property's read fail with kUnknownProperty.
  struct Device {
    ObjectID id = kNoObject;
    std::optional<std::string> name;
    std::optional<std::string> uid;
    std::uint32_t inputStreams = 0;
    std::uint32_t outputStreams = 0;
    std::optional<std::uint32_t> transportType;
  };

  enum class Step {
    createProcessTap,
    destroyProcessTap,
    createAggregateDevice,
    destroyAggregateDevice,
    createIOProc,
    destroyIOProc,
    startDevice,
    stopDevice,
  };

  // Tables. Any thread.
  void addProcess(Process process);
  void addDevice(Device device);
  void removeDevice(ObjectID id);
  void setDefaultInputDevice(ObjectID id);          // 0: none
  void setDefaultSystemOutputDevice(ObjectID id);   // 0: none
  void mapPID(std::int32_t pid, ObjectID process);  // unmapped pids translate to 0
  void setTapFormat(StreamFormat format);           // what new taps report; stereo 48 kHz first
  void clear();

  // Failures. A failing read fails for every object, or only for `object` when given; the size
  // read of the same property fails with it.
  void failRead(Property property, Status status, std::optional<ObjectID> object = std::nullopt);
  void failStep(Step step, Status status);
  // createIOProc succeeds but hands back no procedure id.
  void giveNoIOProcID(bool on);
  void clearFailures();

  // What is alive, and what was asked for.
  int liveTaps() const;
  int liveAggregates() const;
  int liveIOProcs() const;
  int runningDevices() const;
  std::vector<TapDescription> tapDescriptions() const;
  std::vector<AggregateDescription> aggregateDescriptions() const;
  // Every step called, in order, with its object ("createProcessTap", "destroyIOProc 7", ...).
  std::vector<std::string> stepLog() const;

  // Hands one cycle of interleaved samples to every running IO procedure, on its executor. The
  // samples are copied first; the sample time advances per procedure by the frames pushed.
  void pushCycle(const std::vector<float>& interleaved, std::uint32_t channels);

  // AudioHardware
  Result<std::uint32_t> dataSize(ObjectID object, Property property, Scope scope) override;
  Result<std::vector<ObjectID>> readObjects(ObjectID object, Property property) override;
  Result<std::uint32_t> readUInt32(ObjectID object, Property property) override;
  Result<std::string> readString(ObjectID object, Property property) override;
  Result<StreamFormat> readTapFormat(ObjectID tap) override;
  Result<ObjectID> translatePIDToProcessObject(std::int32_t pid) override;
  Result<ObjectID> createProcessTap(const TapDescription& description) override;
  Status destroyProcessTap(ObjectID tap) override;
  Result<ObjectID> createAggregateDevice(const AggregateDescription& description) override;
  Status destroyAggregateDevice(ObjectID device) override;
  Result<IOProcID> createIOProc(ObjectID device, Executor& executor, IOBlock block) override;
  Status destroyIOProc(ObjectID device, IOProcID proc) override;
  Status startDevice(ObjectID device, IOProcID proc) override;
  Status stopDevice(ObjectID device, IOProcID proc) override;

 private:
  struct IOProc {
    ObjectID device = kNoObject;
    Executor* executor = nullptr;
    std::shared_ptr<IOBlock> block;
    bool running = false;
    std::uint64_t sampleTime = 0;
    // Moves on at every stop: a cycle queued before it is dropped on the executor.
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
  };

  std::optional<Status> readFailure(Property property, ObjectID object) const;
  std::optional<Status> stepFailure(Step step, std::optional<std::uint32_t> object = std::nullopt);
  ObjectID nextObject();

  mutable std::mutex mutex_;
  std::vector<Process> processes_;
  std::vector<Device> devices_;
  ObjectID defaultInput_ = kNoObject;
  ObjectID defaultOutput_ = kNoObject;
  std::map<std::int32_t, ObjectID> pids_;
  StreamFormat tapFormat_{48000, 2};
  std::map<std::tuple<Property, std::optional<ObjectID>>, Status> readFailures_;
  std::map<Step, Status> stepFailures_;
  bool noIOProcID_ = false;
  std::map<ObjectID, StreamFormat> taps_;
  std::map<ObjectID, AggregateDescription> aggregates_;
  std::map<IOProcID, IOProc> ioProcs_;
  std::vector<TapDescription> tapDescriptions_;
  std::vector<AggregateDescription> aggregateDescriptions_;
  std::vector<std::string> stepLog_;
  ObjectID next_ = 0x1000;  // far from the objects a test lists by hand
  IOProcID nextProc_ = 1;
};

}  // namespace pindrel::platform::audio_hw
