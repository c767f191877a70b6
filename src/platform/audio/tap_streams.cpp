#include "platform/audio/tap_streams.h"

#include <algorithm>

namespace pindrel::platform::audio_hw {

TapStreams wantedStreams(bool exclusive, const std::set<std::int32_t>& pids,
                         const ServerMirror& server) {
  TapStreams wanted;
  const bool excludedPlays =
      std::any_of(server.sinkInputs.begin(), server.sinkInputs.end(),
                  [&](const auto& input) { return pids.contains(input.second.pid); });
  if (exclusive && !excludedPlays) {
    // All sound: the default output's monitor, one stream whatever plays.
    for (const auto& [index, sink] : server.sinks) {
      if (sink.name == server.defaultSink) wanted[kWholeOutput] = sink.monitorSource;
    }
    return wanted;
  }
  // Chosen processes, or all sound while an excluded process plays: stream by stream.
  for (const auto& [index, input] : server.sinkInputs) {
    if (pids.contains(input.pid) == exclusive) continue;
    const auto sink = server.sinks.find(input.sink);
    if (sink != server.sinks.end()) wanted[index] = sink->second.monitorSource;
  }
  return wanted;
}

StreamPlan planStreams(const TapStreams& wanted, const TapStreams& running,
                       const std::set<std::uint32_t>& lost, const std::set<std::uint32_t>& dead) {
  StreamPlan plan;
  // Close streams that ended, are no longer wanted, or whose playback stream moved to another
  // sink (its monitor source changed).
  std::set<std::uint32_t> stillRunning;
  for (const auto& [key, monitor] : running) {
    const auto want = wanted.find(key);
    const bool ended = lost.contains(key);
    if (want == wanted.end() || ended || monitor != want->second) {
      if (key == kWholeOutput && ended) plan.wholeOutputLost = true;
      plan.close.push_back(key);
    } else {
      stillRunning.insert(key);
    }
  }
  // The default output's monitor is opened again at once; an ended playback stream's monitor
  // is not, while it is still wanted.
  plan.dead = dead;
  for (std::uint32_t key : lost) {
    if (key != kWholeOutput) plan.dead.insert(key);
  }
  std::erase_if(plan.dead, [&](std::uint32_t key) { return !wanted.contains(key); });
  for (const auto& [key, monitor] : wanted) {
    if (stillRunning.contains(key) || plan.dead.contains(key) || monitor.empty()) continue;
    plan.open[key] = monitor;
  }
  return plan;
}

}  // namespace pindrel::platform::audio_hw
