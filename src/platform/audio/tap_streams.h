#pragma once
// Which record streams a tap runs, as pure functions of the server's state.
//
// A tap on chosen processes records each of their playback streams through a monitor stream of
// its own. A tap on all sound records the default output's monitor as one stream, except while a
// process it leaves out plays: then it records every other playback stream on its own, so that
// the left-out sound is not in the mix.
//
// A stream the server ended is "dead": it is not opened again while the server still lists its
// playback stream (it would only be ended again), and forgotten once it is no longer listed.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/audio/pulse_mirror.h"

namespace pindrel::platform::audio_hw {

// The key of the stream on the default output's monitor; other keys are sink input indexes.
inline constexpr std::uint32_t kWholeOutput = PA_INVALID_INDEX;

// Key → the monitor source to record.
using TapStreams = std::map<std::uint32_t, std::string>;

// The streams a tap wants now: `exclusive` and the pids of its processes as in its description.
TapStreams wantedStreams(bool exclusive, const std::set<std::int32_t>& pids,
                         const ServerMirror& server);

// The step from the streams that run to the ones wanted.
struct StreamPlan {
  std::vector<std::uint32_t> close;  // in key order
  TapStreams open;                   // not running after the closes, wanted, not dead
  std::set<std::uint32_t> dead;      // what stays dead after this step
  bool wholeOutputLost = false;      // the default output's monitor stream was ended
};

// `running`: key → the monitor source each running stream records. `lost`: the keys of streams
// the server ended since the last step. `dead`: as the last step left it.
StreamPlan planStreams(const TapStreams& wanted, const TapStreams& running,
                       const std::set<std::uint32_t>& lost, const std::set<std::uint32_t>& dead);

}  // namespace pindrel::platform::audio_hw
