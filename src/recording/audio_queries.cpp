/*
 * Turns property reads of audio objects into process and device records. The list queries fetch
 * object ids first and then read each object's properties one at a time, so the result is no
 * atomic snapshot: a process whose reads fail halfway stays listed with default fields, while a
 * device without readable streams or UID is left out. The lookups by UID and by app run over those
 * fresh lists.
 */
#include "recording/audio_queries.h"

#include <functional>

namespace pindrel::recording {

using platform::audio_hw::kSystemObject;
using platform::audio_hw::Property;
using platform::audio_hw::Scope;

AudioQueries::AudioQueries(platform::audio_hw::AudioHardware& hardware,
                           const platform::ProcessIdentity& identity)
    : hardware_(hardware), identity_(identity) {}

// Serves as the constructor's default argument; the static lives until the program exits, so
// queries may keep a reference to it.
const platform::ProcessIdentity& AudioQueries::systemIdentity() {
  static const platform::ProcessIdentity identity;
  return identity;
}

std::vector<ObjectID> AudioQueries::objectList(ObjectID object, Property selector) const {
  const auto size = hardware_.dataSize(object, selector, Scope::global);
  if (!size.ok() || size.value == 0) return {};
  auto ids = hardware_.readObjects(object, selector);
  if (!ids.ok()) return {};
  return std::move(ids.value);
}

std::optional<std::uint32_t> AudioQueries::readUInt32(ObjectID object, Property selector) const {
  const auto value = hardware_.readUInt32(object, selector);
  if (!value.ok()) return std::nullopt;
  return value.value;
}

std::vector<AudioProcess> AudioQueries::processes() const {
  std::vector<AudioProcess> result;
  for (const ObjectID id : objectList(kSystemObject, Property::processObjectList)) {
    AudioProcess process{.objectID = id};
    // Read before the bundle identifier because the fallback below needs the pid; after a failed
    // read it is still -1, for which the fallback gives an empty identifier.
    if (const auto pid = readUInt32(id, Property::processPID)) {
      process.pid = static_cast<std::int32_t>(*pid);
    }
    process.bundleID = string(id, Property::processBundleID);
    if (process.bundleID.empty()) process.bundleID = bundleID(process.pid);
    process.usesMic = readUInt32(id, Property::processIsRunningInput).value_or(0) != 0;
    process.playsAudio = readUInt32(id, Property::processIsRunningOutput).value_or(0) != 0;
    result.push_back(std::move(process));
  }
  return result;
}

std::string AudioQueries::bundleID(std::int32_t pid) const { return identity_.bundleID(pid); }

std::optional<ObjectID> AudioQueries::processObject(std::int32_t pid) const {
  const auto object = hardware_.translatePIDToProcessObject(pid);
  // A translation can succeed and still give 0, the id of no object.
  if (!object.ok() || object.value == 0) return std::nullopt;
  return object.value;
}

std::string AudioQueries::string(ObjectID object, Property selector) const {
  auto value = hardware_.readString(object, selector);
  if (!value.ok()) return "";
  return std::move(value.value);
}

// Two reads in a row: if the device disappears between them its UID cannot be read, and the result
// is absent rather than an empty string.
std::optional<std::string> AudioQueries::defaultOutputDeviceUID() const {
  const auto device = readUInt32(kSystemObject, Property::defaultSystemOutputDevice);
  if (!device || *device == 0) return std::nullopt;
  std::string uid = string(*device, Property::deviceUID);
  if (uid.empty()) return std::nullopt;
  return uid;
}

std::vector<InputDevice> AudioQueries::inputDevices() const {
  std::vector<InputDevice> result;
  for (const ObjectID id : objectList(kSystemObject, Property::devices)) {
    // The size alone decides: zero bytes of input-scope streams means there is nothing to record
    // from, as with plain loudspeakers.
    const auto streams = hardware_.dataSize(id, Property::deviceStreams, Scope::input);
    if (!streams.ok() || streams.value == 0) continue;
    InputDevice device{id, string(id, Property::deviceUID), string(id, Property::name)};
    if (device.name.starts_with("Pindrel") || device.uid.empty()) continue;
    const auto transport = readUInt32(id, Property::deviceTransportType);
    // An unreadable transport type does not exclude the device; only a confirmed aggregate is
    // skipped.
    if (transport && *transport == platform::audio_hw::kTransportAggregate) continue;
    result.push_back(std::move(device));
  }
  return result;
}

// Searches the filtered list, so the UID of an aggregate or output-only device gives no result.
std::optional<ObjectID> AudioQueries::deviceID(const std::string& uid) const {
  for (const auto& device : inputDevices()) {
    if (device.uid == uid) return device.id;
  }
  return std::nullopt;
}

// Not checked against inputDevices(), so the id may belong to a device which that list leaves out.
std::optional<ObjectID> AudioQueries::defaultInputDeviceID() const {
  const auto device = readUInt32(kSystemObject, Property::defaultInputDevice);
  if (!device || *device == 0) return std::nullopt;
  return *device;
}

std::vector<ObjectID> AudioQueries::processObjects(const common::CallApp& app) const {
  return processObjectsOf(processes(), app);
}

std::vector<ObjectID> processObjectsOf(const std::vector<AudioProcess>& processes,
                                       const common::CallApp& app) {
  std::vector<ObjectID> objects;
  for (const auto& process : processes) {
    if (app.owns(process.bundleID)) objects.push_back(process.objectID);
  }
  return objects;
}

}  // namespace pindrel::recording

std::size_t std::hash<pindrel::recording::InputDevice>::operator()(
    const pindrel::recording::InputDevice& device) const noexcept {
  const std::size_t a = std::hash<std::uint32_t>{}(device.id);
  const std::size_t b = std::hash<std::string>{}(device.uid);
  const std::size_t c = std::hash<std::string>{}(device.name);
  // The factors keep equal strings from cancelling out: with the same text as UID and name, a
  // plain XOR of b and c would be 0.
  return a ^ (b * 31) ^ (c * 131);
}
