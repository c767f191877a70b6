/*
 * Translates libpulse's info structs into plain records, answers questions about processes and
 * devices by scanning those records, and hands out object numbers. The queries work from the maps
 * as they stand: a record stream is tied to its source by the server's index, a device to its key
 * by name. The numbering is separate from the records and keeps paired maps, so that a number can
 * be found from its process or device and the other way round.
 */
#include "platform/audio/pulse_mirror.h"

#include <algorithm>

namespace pindrel::platform::audio_hw {
namespace {

// A missing list and a missing property both read as "", so callers test only for emptiness.
std::string prop(const pa_proplist* p, const char* key) {
  const char* value = p ? pa_proplist_gets(p, key) : nullptr;
  return value ? value : "";
}

std::string text(const char* value) { return value ? value : ""; }

// PipeWire's own record of the peer's pid comes from the socket and counts in this pid namespace;
// the client's claim may be a sandbox's pid.
std::int32_t pidOf(const pa_proplist* p) {
  std::string value = prop(p, "pipewire.sec.pid");
  if (value.empty()) value = prop(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (value.empty()) return -1;
  try {
    // stol throws when the text has no leading number or one too large for a long; the catch turns
    // both into -1.
    const long pid = std::stol(value);
    // Zero, negatives and values from 2^30 up also become -1, so the cast always fits: "4242"
    // gives 4242, "0" gives -1.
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
  // The class is asked only when the bus is none of the known ones; nullopt means that the
  // properties did not settle the transport.
  if (prop(p, PA_PROP_DEVICE_CLASS) == "abstract") return kTransportVirtual;
  return std::nullopt;
}

// The Flatpak application id that PipeWire's portal check gave the client, if any.
std::string portalAppIdOf(const pa_proplist* p) {
  return prop(p, "pipewire.access.portal.app_id");
}

bool isSinkKey(const std::string& key) { return key.starts_with("sink:"); }
// Only the first colon splits, so "sink:a:b" gives "a:b". Without a colon, npos + 1 wraps to 0 and
// the whole key comes back.
std::string nameOf(const std::string& key) { return key.substr(key.find(':') + 1); }

}  // namespace

SinkInput sinkInputOf(const pa_sink_input_info& info) {
  return {info.sink, pidOf(info.proplist), info.corked != 0, portalAppIdOf(info.proplist)};
}

SourceOutput sourceOutputOf(const pa_source_output_info& info) {
  return {info.source, pidOf(info.proplist), info.corked != 0, portalAppIdOf(info.proplist)};
}

Sink sinkOf(const pa_sink_info& info) {
  return {text(info.name), text(info.description), text(info.monitor_source_name),
          transportOf(info.proplist)};
}

Source sourceOf(const pa_source_info& info) {
  // The server sets monitor_of_sink to the index of the sink being monitored, and to
  // PA_INVALID_INDEX for a source that is no monitor.
  return {text(info.name), text(info.description), info.monitor_of_sink != PA_INVALID_INDEX,
          transportOf(info.proplist)};
}

void ServerMirror::clear() {
  sinks.clear();
  sources.clear();
  sinkInputs.clear();
  sourceOutputs.clear();
  defaultSink.clear();
  defaultSource.clear();
}

void ServerMirror::setDefaults(const pa_server_info& info) {
  defaultSink = text(info.default_sink_name);
  defaultSource = text(info.default_source_name);
}

std::vector<std::int32_t> ServerMirror::audioPids() const {
  std::vector<std::int32_t> pids;
  auto add = [&pids](std::int32_t pid) {
    // Streams without a usable pid carry -1 and are left out. A process with several streams is
    // listed once, where its first stream stands: pids 7, -1, 9, 7 give 7, 9.
    if (pid > 0 && std::find(pids.begin(), pids.end(), pid) == pids.end()) pids.push_back(pid);
  };
  for (const auto& [index, input] : sinkInputs) add(input.pid);
  for (const auto& [index, output] : sourceOutputs) add(output.pid);
  return pids;
}

bool ServerMirror::plays(std::int32_t pid) const {
  // One uncorked stream is enough, even if the process has others that are corked.
  return std::any_of(sinkInputs.begin(), sinkInputs.end(), [&](const auto& entry) {
    return entry.second.pid == pid && !entry.second.corked;
  });
}

bool ServerMirror::records(std::int32_t pid) const {
  return std::any_of(sourceOutputs.begin(), sourceOutputs.end(), [&](const auto& entry) {
    const SourceOutput& output = entry.second;
    const auto source = sources.find(output.source);
    // A stream whose source is not in the map does not count, as nothing then tells whether it
    // records a monitor.
    return output.pid == pid && !output.corked && source != sources.end() &&
           !source->second.monitor;
  });
}

std::string ServerMirror::appIdOf(std::int32_t pid) const {
  for (const auto& [index, input] : sinkInputs) {
    // Streams with an empty id are passed over, so that one of them does not hide the id on a
    // later stream.
    if (input.pid == pid && !input.appId.empty()) return input.appId;
  }
  for (const auto& [index, output] : sourceOutputs) {
    if (output.pid == pid && !output.appId.empty()) return output.appId;
  }
  return "";
}

bool ServerMirror::liveDevice(const std::string& key) const {
  const std::string name = nameOf(key);
  if (isSinkKey(key)) {
    return std::any_of(sinks.begin(), sinks.end(),
                       [&](const auto& s) { return s.second.name == name; });
  }
  // Monitors are refused here as in deviceKeys, so a monitor's name under a "source:" key is not a
  // live device.
  return std::any_of(sources.begin(), sources.end(), [&](const auto& s) {
    return s.second.name == name && !s.second.monitor;
  });
}

std::optional<std::uint32_t> ServerMirror::transport(const std::string& key) const {
  const std::string name = nameOf(key);
  if (isSinkKey(key)) {
    for (const auto& [index, sink] : sinks) {
      if (sink.name == name) return sink.transport;
    }
  }
  for (const auto& [index, source] : sources) {
    if (source.name == name) return source.transport;
  }
  return std::nullopt;
}

// A device listed without a description gives an empty string; only one that is not listed gives
// nullopt.
std::optional<std::string> ServerMirror::description(const std::string& key) const {
  const std::string name = nameOf(key);
  if (isSinkKey(key)) {
    for (const auto& [index, sink] : sinks) {
      if (sink.name == name) return sink.description;
    }
    return std::nullopt;
  }
  for (const auto& [index, source] : sources) {
    if (source.name == name) return source.description;
  }
  return std::nullopt;
}

std::vector<std::string> ServerMirror::deviceKeys() const {
  std::vector<std::string> keys;
  for (const auto& [index, sink] : sinks) keys.push_back("sink:" + sink.name);
  for (const auto& [index, source] : sources) {
    if (!source.monitor) keys.push_back("source:" + source.name);
  }
  return keys;
}

std::optional<std::string> ServerMirror::defaultOutputKey() const {
  for (const auto& [index, sink] : sinks) {
    // The default is stored as a name and matched against the listed sinks, so a default that is
    // not listed gives no key.
    if (sink.name == defaultSink) return "sink:" + sink.name;
  }
  return std::nullopt;
}

std::optional<std::string> ServerMirror::defaultInputKey() const {
  for (const auto& [index, source] : sources) {
    // A monitor chosen as the default source gives no input key, in line with deviceKeys.
    if (source.name == defaultSource && !source.monitor) return "source:" + source.name;
  }
  return std::nullopt;
}

// Gives a number on first request and the same one afterwards. Processes and devices draw on one
// counter: a first pid gets 256, a device asked for next 257, and the pid again 256. Both maps are
// written together, or pidOf would not know the number.
ObjectID ObjectNumbers::process(std::int32_t pid) {
  if (auto it = processObjects_.find(pid); it != processObjects_.end()) return it->second;
  const ObjectID id = next_++;
  processObjects_[pid] = id;
  processPids_[id] = pid;
  return id;
}

ObjectID ObjectNumbers::device(const std::string& key) {
  if (auto it = deviceObjects_.find(key); it != deviceObjects_.end()) return it->second;
  const ObjectID id = next_++;
  deviceObjects_[key] = id;
  deviceKeys_[id] = key;
  return id;
}

std::optional<std::int32_t> ObjectNumbers::pidOf(ObjectID object) const {
  const auto it = processPids_.find(object);
  if (it == processPids_.end()) return std::nullopt;
  return it->second;
}

const std::string* ObjectNumbers::deviceKeyOf(ObjectID object) const {
  const auto it = deviceKeys_.find(object);
  // The pointer leads into the map itself. It stays good as long as this object lives, because
  // std::map does not move its entries and this class erases none.
  return it == deviceKeys_.end() ? nullptr : &it->second;
}

}  // namespace pindrel::platform::audio_hw
