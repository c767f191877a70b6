#pragma once
// Stateless queries on the audio hardware layer: which processes use audio and how, which input
// devices exist, which devices are the defaults, and how a pid or a device UID maps to an audio
// object. No query throws or logs: every failure becomes an empty or absent result.
//
// Any thread; every call reads the hardware afresh, nothing is cached.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/call_app.h"
#include "platform/audio/audio_hw.h"
#include "platform/desktop/process_identity.h"

namespace pindrel::recording {

using platform::audio_hw::ObjectID;

struct AudioProcess {
  ObjectID objectID = 0;
  std::int32_t pid = -1;  // -1 when it cannot be read
  std::string bundleID;
  bool usesMic = false;
  bool playsAudio = false;
  friend bool operator==(const AudioProcess&, const AudioProcess&) = default;
};

struct InputDevice {
  ObjectID id = 0;
  std::string uid;  // what the user's microphone choice stores
  std::string name;
  friend bool operator==(const InputDevice&, const InputDevice&) = default;
};

class AudioQueries {
 public:
  // Reads `hardware`; bundle identifiers of processes come from `identity` when the hardware has
  // none. Both must outlive the queries.
  explicit AudioQueries(platform::audio_hw::AudioHardware& hardware,
              const platform::ProcessIdentity& identity = systemIdentity());

  // The objects a property of an object holds; empty on any failure or when there are none.
  std::vector<ObjectID> objectList(ObjectID object, platform::audio_hw::Property selector) const;
  // In the hardware's order.
  std::vector<AudioProcess> processes() const;
  // Never fails: "" for a pid below 1, else the process's identity (see ProcessIdentity).
  std::string bundleID(std::int32_t pid) const;
  std::optional<ObjectID> processObject(std::int32_t pid) const;
  // "" when the read fails.
  std::string string(ObjectID object, platform::audio_hw::Property selector) const;
  std::optional<std::string> defaultOutputDeviceUID() const;
  // Devices with input streams, without this application's own ("Pindrel" names), without
  // aggregates and without those lacking a UID; in the hardware's order.
  std::vector<InputDevice> inputDevices() const;
  std::optional<ObjectID> deviceID(const std::string& uid) const;
  std::optional<ObjectID> defaultInputDeviceID() const;

  // The process objects of `app` that the hardware lists now, running or not, in list order.
  std::vector<ObjectID> processObjects(const common::CallApp& app) const;

  static const platform::ProcessIdentity& systemIdentity();

 private:
  std::optional<std::uint32_t> readUInt32(ObjectID object,
                                          platform::audio_hw::Property selector) const;

  platform::audio_hw::AudioHardware& hardware_;
  const platform::ProcessIdentity& identity_;
};

// The pure half of AudioQueries::processObjects: the objects of the processes that `app` owns.
std::vector<ObjectID> processObjectsOf(const std::vector<AudioProcess>& processes,
                                       const common::CallApp& app);

}  // namespace pindrel::recording

template <>
struct std::hash<pindrel::recording::InputDevice> {
  std::size_t operator()(const pindrel::recording::InputDevice& device) const noexcept;
};
