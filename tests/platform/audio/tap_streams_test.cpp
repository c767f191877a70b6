/*
 * Checks the two steps that decide which streams a tap reads. wantedStreams turns the tap's kind,
 * its process ids and a mirror of the sound server into a map from stream index to monitor name;
 * planStreams compares that map with the streams already running and says what to close and open.
 * Both run on hand-built values in tables, with a fresh mirror for each wantedStreams row. A
 * plan's dead set has the form planStreams takes, so it can be carried from one step to the next.
 */
#include "platform/audio/tap_streams.h"

#include <gtest/gtest.h>

namespace pindrel::platform::audio_hw {
namespace {

constexpr std::uint32_t kSpeakers = 1;
constexpr std::uint32_t kHeadset = 2;
constexpr std::int32_t kZoom = 100;
constexpr std::int32_t kMusic = 200;
constexpr std::int32_t kSilent = 300;  // has no playback stream

// Zoom plays on the speakers (10) and the headset (12), the music player on the speakers (11);
// 13 plays on a sink the mirror does not know (yet).
ServerMirror server() {
  ServerMirror mirror;
  mirror.sinks[kSpeakers] = Sink{"speakers", "Speakers", "speakers.monitor", std::nullopt};
  mirror.sinks[kHeadset] = Sink{"headset", "Headset", "headset.monitor", std::nullopt};
  mirror.defaultSink = "speakers";
  mirror.sinkInputs[10] = SinkInput{kSpeakers, kZoom, false, ""};
  mirror.sinkInputs[11] = SinkInput{kSpeakers, kMusic, false, ""};
  mirror.sinkInputs[12] = SinkInput{kHeadset, kZoom, true, ""};
  // Sink 9 has no entry in sinks, so there is no monitor name to give, and no row below expects 13
  // although it belongs to kZoom.
  mirror.sinkInputs[13] = SinkInput{9, kZoom, false, ""};
  return mirror;
}

TEST(TapStreamsTest, WantedStreamsFollowTheTapsKindAndWhatPlays) {
  struct Case {
    const char* what;
    bool exclusive;
    std::set<std::int32_t> pids;
    bool withoutDefaultSink;
    TapStreams wanted;
  };
  // Chosen streams are looked up through their own sink, all sound through the default one. When a
  // left-out process plays, the whole monitor would carry it too, so the map falls back to single
  // streams: 10, 12 and 13 are kZoom's, which leaves 11.
  const Case cases[] = {
      {"chosen process: each of its streams on its own sink's monitor", false, {kZoom}, false,
       {{10, "speakers.monitor"}, {12, "headset.monitor"}}},
      {"chosen processes together", false, {kZoom, kMusic}, false,
       {{10, "speakers.monitor"}, {11, "speakers.monitor"}, {12, "headset.monitor"}}},
      {"chosen process that does not play: nothing", false, {kSilent}, false, {}},
      {"all sound: the default output's monitor alone", true, {}, false,
       {{kWholeOutput, "speakers.monitor"}}},
      {"all sound, the left-out process silent: still the monitor", true, {kSilent}, false,
       {{kWholeOutput, "speakers.monitor"}}},
      {"all sound while a left-out process plays: every other stream", true, {kZoom}, false,
       {{11, "speakers.monitor"}}},
      {"all sound with no default output: nothing", true, {}, true, {}},
      {"chosen process without a default output: its streams all the same", false, {kZoom}, true,
       {{10, "speakers.monitor"}, {12, "headset.monitor"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerMirror mirror = server();
    // No sink has this name, so the default cannot be found, while each known sink's own monitor
    // still can.
    if (c.withoutDefaultSink) mirror.defaultSink = "gone";
    EXPECT_EQ(wantedStreams(c.exclusive, c.pids, mirror), c.wanted);
  }
}

TEST(TapStreamsTest, APlanClosesWhatEndedMovedOrIsUnwantedAndOpensTheRestButNotTheDead) {
  struct Case {
    const char* what;
    TapStreams wanted;
    TapStreams running;
    std::set<std::uint32_t> lost;
    std::set<std::uint32_t> dead;
    std::vector<std::uint32_t> close;
    TapStreams open;
    std::set<std::uint32_t> deadAfter;
    bool wholeOutputLost;
  };
  const TapStreams one{{10, "speakers.monitor"}};
  // A changed monitor under the same key counts as a move, so 10 stands in both close and open. A
  // lost stream that is still wanted goes to dead: 10 running and lost gives close {10}, no open,
  // dead {10}. kWholeOutput differs: it is reopened at once, stays out of dead and sets
  // wholeOutputLost.
  const Case cases[] = {
      {"first step: opens every wanted stream", one, {}, {}, {}, {}, one, {}, false},
      {"nothing changed: nothing to do", one, one, {}, {}, {}, {}, {}, false},
      {"no longer wanted: closed", {}, one, {}, {}, {10}, {}, {}, false},
      {"moved to another sink: closed and opened on the new monitor",
       {{10, "headset.monitor"}}, one, {}, {}, {10}, {{10, "headset.monitor"}}, {}, false},
      {"ended by the server while still listed: closed and not opened again", one, one, {10}, {},
       {10}, {}, {10}, false},
      {"dead while still listed: stays closed", one, {}, {}, {10}, {}, {}, {10}, false},
      {"dead and no longer listed: forgotten", {}, {}, {}, {10}, {}, {}, {}, false},
      {"the default output's monitor ended: reopened at once and said",
       {{kWholeOutput, "headset.monitor"}}, {{kWholeOutput, "speakers.monitor"}}, {kWholeOutput},
       {}, {kWholeOutput}, {{kWholeOutput, "headset.monitor"}}, {}, true},
      {"a stream without a monitor name is not opened", {{10, ""}}, {}, {}, {}, {}, {}, {},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const StreamPlan plan = planStreams(c.wanted, c.running, c.lost, c.dead);
    EXPECT_EQ(plan.close, c.close);
    EXPECT_EQ(plan.open, c.open);
    EXPECT_EQ(plan.dead, c.deadAfter);
    EXPECT_EQ(plan.wholeOutputLost, c.wholeOutputLost);
  }
}

}  // namespace
}  // namespace pindrel::platform::audio_hw
