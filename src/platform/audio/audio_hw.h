#pragma once
// The audio hardware layer: audio processes and devices as numbered objects whose properties are
// read one at a time, process taps, private aggregate devices that read a tap, and IO procedures
// that hand each IO cycle to a queue.
//
// Every read and every step returns a status (0 on success), so that a caller can name the step
// that failed and its status in its own error text. Nothing here logs through the caller's log
// except environment problems of the real backend (platform::report).
//
// Backends: the audio server through libpulse (makePulseAudioHardware, audio_hw_pulse.cpp) and a
// table-driven simulation for tests (audio_hw_sim.h).
//
// Threading: every method may be called from any thread. An IO block runs on the executor given
// at its registration, one cycle at a time. Once stopDevice or destroyIOProc has returned, no new
// cycle of that procedure starts; one already running on its executor finishes. The audio
// server's backend hands the block what it captured up to the stop before stopDevice returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/dispatch.h"

namespace pindrel::platform::audio_hw {

using ObjectID = std::uint32_t;
using IOProcID = std::uint32_t;  // 0: none
using Status = std::int32_t;     // 0: success

inline constexpr ObjectID kNoObject = 0;
inline constexpr ObjectID kSystemObject = 1;
inline constexpr Status kOK = 0;

// Statuses the backends give for their own failures (four-character codes as numbers).
inline constexpr Status kBadObject = 0x216f626a;         // '!obj': no such object
inline constexpr Status kUnknownProperty = 0x77686f3f;   // 'who?': the object has no such property
inline constexpr Status kUnsupported = 0x756e6f70;       // 'unop': the backend cannot do this
inline constexpr Status kNotRunning = 0x73746f70;        // 'stop': the audio server is not reachable
inline constexpr Status kTimedOut = 0x74696d65;          // 'time': the audio server did not answer
inline constexpr Status kIllegalOperation = 0x6e6f7065;  // 'nope'

// Transport types of devices.
inline constexpr std::uint32_t kTransportAggregate = 0x67727570;  // 'grup'
inline constexpr std::uint32_t kTransportVirtual = 0x76697274;    // 'virt'
inline constexpr std::uint32_t kTransportBuiltIn = 0x626c746e;    // 'bltn'
inline constexpr std::uint32_t kTransportUSB = 0x75736220;        // 'usb '
inline constexpr std::uint32_t kTransportBluetooth = 0x626c7565;  // 'blue'

enum class Property {
  // Of the system object:
  processObjectList,          // objects
  devices,                    // objects
  defaultInputDevice,         // object (as UInt32); 0 when none
  defaultSystemOutputDevice,  // object (as UInt32); 0 when none
  // Of a process object:
  processPID,              // UInt32 holding the signed pid
  processBundleID,         // string
  processIsRunningInput,   // UInt32, non-zero while it records
  processIsRunningOutput,  // UInt32, non-zero while it plays
  // Of a device:
  name,                 // string (also of other objects)
  deviceUID,            // string
  deviceStreams,        // objects; ask its data size in Scope::input for input streams
  deviceTransportType,  // UInt32
  deviceIsAlive,        // UInt32, 0 once the device went away
  // Of a tap: read with readTapFormat.
  tapFormat,
};

enum class Scope { global, input, output };

// Interleaved float32 PCM.
struct StreamFormat {
  double sampleRate = 0;
  std::uint32_t channels = 0;
  friend bool operator==(const StreamFormat&, const StreamFormat&) = default;
};

enum class TapMuteBehavior { unmuted, muted, mutedWhenTapped };

struct TapDescription {
  std::vector<ObjectID> processes;
  bool exclusive = false;  // false: a mix of `processes`; true: all sound except theirs
  bool mono = false;       // false: a stereo mixdown
  std::string uuid;
  std::string name;
  bool isPrivate = true;
  TapMuteBehavior muteBehavior = TapMuteBehavior::unmuted;
  friend bool operator==(const TapDescription&, const TapDescription&) = default;
};

struct AggregateTapEntry {
  std::string uid;  // the tap description's uuid
  bool driftCompensation = true;
  friend bool operator==(const AggregateTapEntry&, const AggregateTapEntry&) = default;
};

struct AggregateDescription {
  std::string name;
  std::string uid;
  bool isPrivate = true;
  bool isStacked = false;
  bool tapAutoStart = true;
  std::vector<AggregateTapEntry> taps;
  std::optional<std::string> mainSubdevice;  // the device whose clock leads
  std::vector<std::string> subdevices;       // device UIDs
  friend bool operator==(const AggregateDescription&, const AggregateDescription&) = default;
};

// One IO cycle's input. The samples are valid only during the call: copy what you keep.
struct IOCycle {
  const float* samples = nullptr;  // interleaved, channels × frames
  std::uint32_t channels = 0;
  std::uint32_t frames = 0;
  // The device clock: frames since the device started, at this cycle's first frame. Cycles of
  // clocked silence count too, so a gap in this count is sound that was really lost.
  std::uint64_t sampleTime = 0;
};

using IOBlock = std::function<void(const IOCycle&)>;

template <class T>
struct Result {
  Status status = kOK;
  T value{};
  bool ok() const { return status == kOK; }
};

class AudioHardware {
 public:
  virtual ~AudioHardware() = default;

  // Property reads. Any thread.
  virtual Result<std::uint32_t> dataSize(ObjectID object, Property property, Scope scope) = 0;
  virtual Result<std::vector<ObjectID>> readObjects(ObjectID object, Property property) = 0;
  virtual Result<std::uint32_t> readUInt32(ObjectID object, Property property) = 0;
  virtual Result<std::string> readString(ObjectID object, Property property) = 0;
  virtual Result<StreamFormat> readTapFormat(ObjectID tap) = 0;
  // The process object of a pid; 0 when the pid has no audio object.
  virtual Result<ObjectID> translatePIDToProcessObject(std::int32_t pid) = 0;

  // Steps. Any thread.
  virtual Result<ObjectID> createProcessTap(const TapDescription& description) = 0;
  virtual Status destroyProcessTap(ObjectID tap) = 0;
  virtual Result<ObjectID> createAggregateDevice(const AggregateDescription& description) = 0;
  virtual Status destroyAggregateDevice(ObjectID device) = 0;
  // `block` runs on `executor`, which must outlive the procedure.
  virtual Result<IOProcID> createIOProc(ObjectID device, Executor& executor, IOBlock block) = 0;
  virtual Status destroyIOProc(ObjectID device, IOProcID proc) = 0;
  virtual Status startDevice(ObjectID device, IOProcID proc) = 0;
  virtual Status stopDevice(ObjectID device, IOProcID proc) = 0;
};

// The audio server of this session (libpulse; PipeWire's pulse server speaks it too). Connects on
// first use and again after the server went away. Taps deliver float32 at 48 kHz in cycles of
// about 10 ms, with clocked silence while the server sends nothing. Any thread.
std::shared_ptr<AudioHardware> makePulseAudioHardware();

// The process's one connection to its audio server, made on first use.
AudioHardware& systemAudioHardware();

}  // namespace pindrel::platform::audio_hw
