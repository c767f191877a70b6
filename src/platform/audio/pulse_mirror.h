#pragma once
// The audio server's state as the hardware layer keeps it: the sinks, the sources, the playback
// streams (sink inputs), the record streams (source outputs) and the default devices, mirrored
// from the server's subscription events, and the object numbers given to processes and devices.
//
// Processes are the pids that own streams; devices are the sinks and the sources that are not
// monitors, keyed "sink:NAME" or "source:NAME". Object numbers are never reused, so a number
// stays with its process or device for the life of the mirror.
//
// Not thread-safe: the owner holds its lock around every call.

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio/audio_hw.h"

namespace pindrel::platform::audio_hw {

struct SinkInput {
  std::uint32_t sink = PA_INVALID_INDEX;
  std::int32_t pid = -1;
  bool corked = false;
  std::string appId;  // the Flatpak application id the portal gave the client, if any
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

// What the server's answers say, in the mirror's terms.
SinkInput sinkInputOf(const pa_sink_input_info& info);
SourceOutput sourceOutputOf(const pa_source_output_info& info);
Sink sinkOf(const pa_sink_info& info);
Source sourceOf(const pa_source_info& info);

struct ServerMirror {
  std::map<std::uint32_t, Sink> sinks;
  std::map<std::uint32_t, Source> sources;
  std::map<std::uint32_t, SinkInput> sinkInputs;
  std::map<std::uint32_t, SourceOutput> sourceOutputs;
  std::string defaultSink;
  std::string defaultSource;

  // Forgets what the server said (its connection went); object numbers stay.
  void clear();
  void setDefaults(const pa_server_info& info);

  // The pids with streams, sink inputs first, in index order.
  std::vector<std::int32_t> audioPids() const;
  bool plays(std::int32_t pid) const;  // an uncorked playback stream
  bool records(std::int32_t pid) const;  // an uncorked record stream on a device, not a monitor
  // The portal's application id of one of the pid's streams; "" when none has one.
  std::string appIdOf(std::int32_t pid) const;

  // Devices, by key.
  bool liveDevice(const std::string& key) const;
  std::optional<std::uint32_t> transport(const std::string& key) const;
  // The device's description; absent when it is gone.
  std::optional<std::string> description(const std::string& key) const;
  // The keys of the devices listed now: sinks, then the sources that are not monitors.
  std::vector<std::string> deviceKeys() const;
  // The default output's and input's key; absent when there is none.
  std::optional<std::string> defaultOutputKey() const;
  std::optional<std::string> defaultInputKey() const;
};

// Object numbers for processes, devices and the layer's own taps and aggregates, in one space.
class ObjectNumbers {
 public:
  ObjectID process(std::int32_t pid);
  ObjectID device(const std::string& key);
  ObjectID fresh() { return next_++; }
  // Absent when the object is not a process, or not a device.
  std::optional<std::int32_t> pidOf(ObjectID object) const;
  const std::string* deviceKeyOf(ObjectID object) const;

 private:
  std::map<std::int32_t, ObjectID> processObjects_;
  std::map<ObjectID, std::int32_t> processPids_;
  std::map<std::string, ObjectID> deviceObjects_;
  std::map<ObjectID, std::string> deviceKeys_;
  ObjectID next_ = 0x100;
};

}  // namespace pindrel::platform::audio_hw
