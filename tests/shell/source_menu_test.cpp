/*
 * Checks how a SourceMenuState turns into menu rows: the sound sources first, then, during a
 * recording with video, the windows to capture. Rows are compared as text, in which # marks a
 * header, (*) the current choice, ( ) another choice, - a separator and ~ a note. One test runs
 * the entries instead, to see which source they report.
 */
#include "shell/source_menu.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using common::AudioSource;
using common::CallApp;
using model::Phase;

// No callbacks are passed, so these entries are only described and not run.
std::vector<std::string> lines(const SourceMenuState& state) { return ui::describe(sourceMenuEntries(state, {})); }

const std::string kOnlyThis = "~ Only this app is recorded — no notifications or music from other apps.";

TEST(SourceMenuTest, SoundSourcesFromTheRunningApplicationsAndTheCurrentSource) {
  const CallApp zoom = *CallApp::byKey("zoom");
  const CallApp chrome = *CallApp::byKey("chrome");
  const CallApp edge = *CallApp::byKey("edge");
  struct Case {
    const char* name;
    std::vector<CallApp> running;
    AudioSource source;
    std::vector<std::string> rows;
  };
  // An empty source means all sounds. In the second case zoom is the source but not running, so
  // its row is added in front. In the third the running chrome goes by its service's name instead
  // of getting a second row.
  const Case cases[] = {
      {"nothing running, all sounds", {}, {}, {"# Record sound from", "(*) All sounds", "-", kOnlyThis}},
      {"current application no longer running: first and marked",
       {chrome},
       {zoom, std::nullopt},
       {"# Record sound from", "(*) " + zoom.name, "( ) " + chrome.name, "( ) All sounds", "-", kOnlyThis}},
      {"a browser with its service, another browser by name",
       {chrome, edge},
       {chrome, "Google Meet"},
       {"# Record sound from", "(*) Google Meet", "( ) " + edge.name, "( ) All sounds", "-", kOnlyThis}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceMenuState state;
    state.runningApps = c.running;
    state.source = c.source;
    EXPECT_EQ(lines(state), c.rows);
  }
}

TEST(SourceMenuTest, ChoosingTheCurrentBrowserKeepsItsService) {
  const CallApp chrome = *CallApp::byKey("chrome");
  SourceMenuState state;
  state.runningApps = {chrome};
  state.source = {chrome, "Google Meet"};
  std::vector<AudioSource> chosen;
  const auto entries = sourceMenuEntries(state, {[&](const AudioSource& s) { chosen.push_back(s); }, {}, {}});
  // Entry 0 is the header, so 1 is the current browser and 2 is All sounds, which reports an empty
  // AudioSource.
  entries[1].run();
  entries[2].run();
  ASSERT_EQ(chosen.size(), 2u);
  EXPECT_EQ(chosen[0], (AudioSource{chrome, "Google Meet"}));
  EXPECT_EQ(chosen[1], AudioSource{});
  EXPECT_EQ(entries[1].icon, chrome.bundleIDs.front());
}

TEST(SourceMenuTest, VideoSectionOnlyWhileRecordingWithVideo) {
  SourceMenuState state;
  // Paused still shows the section, while finishing drops it even with video on.
  for (auto [phase, video, shows] : {std::tuple{Phase::ready, true, false}, std::tuple{Phase::recording, false, false},
                                     std::tuple{Phase::recording, true, true}, std::tuple{Phase::paused, true, true},
                                     std::tuple{Phase::finishing, true, false}}) {
    state.phase = phase;
    state.recordVideo = video;
    EXPECT_EQ(sourceMenuShowsVideo(phase, video), shows);
    const auto rows = lines(state);
    EXPECT_EQ(std::find(rows.begin(), rows.end(), "# Video of window") != rows.end(), shows) << model::phaseName(phase);
  }
}

TEST(SourceMenuTest, WindowItemsAreCutMarkedAndLimited) {
  SourceMenuState state;
  state.phase = Phase::recording;
  const std::string sixty(60, 'w');
  for (std::uint32_t id = 1; id <= 20; ++id) {
    // Window 1 gets 60 - 13 = 47 letters, which with the 13 characters in front make exactly 60.
    // Window 2 gets 60 letters, 73 characters in all, and must be cut.
    state.windows.push_back({id, "Notes & Co", "org.notes", id == 1 ? sixty.substr(13) : (id == 2 ? sixty : "w"), {}});
  }
  state.capturedWindow = 2;
  const auto rows = lines(state);
  std::vector<std::string> video(std::find(rows.begin(), rows.end(), "# Video of window") + 1, rows.end());
  ASSERT_EQ(video.size(), 16u) << "15 windows, then No video";
  EXPECT_EQ(video[0], "( ) Notes & Co — " + sixty.substr(13)) << "60 characters: whole";
  // "Notes & Co — " is 13 characters (the dash is three bytes), so 47 letters of the title stay.
  EXPECT_EQ(video[1], "(*) Notes & Co — " + std::string(47, 'w') + "\u2026");
  EXPECT_EQ(video.back(), "( ) No video");

  state.windows.clear();
  state.capturedWindow.reset();
  const auto none = lines(state);
  // The note stands where the windows would be, and No video is marked because no window is
  // captured.
  EXPECT_EQ(std::vector<std::string>(none.end() - 2, none.end()),
            (std::vector<std::string>{"~ No windows found", "(*) No video"}));
  state.screenAllowed = false;
  const auto denied = lines(state);
  EXPECT_EQ(denied[denied.size() - 2], "~ Needs Screen Recording permission");
}

}  // namespace
}  // namespace pindrel::shell
