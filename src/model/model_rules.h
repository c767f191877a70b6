#pragma once
// The recorder model's types and its decisions as pure functions: which title a recording gets,
// whether a stopped one is kept, which screen follows its finishing, how a failed meeting request
// goes on.
//
// Any thread; nothing here has state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/call_app.h"
#include "common/upload_link.h"
#include "common/upload_target.h"
#include "platform/desktop/permissions.h"
#include "platform/net/url.h"
#include "platform/runtime/clock.h"
#include "recording/audio_queries.h"
#include "recording/recording.h"
#include "service/device_api.h"

namespace pindrel::model {

enum class Phase {
  setup,      // a permission is missing; the panel shows the setup screen
  ready,      // nothing is recorded; the panel offers Start
  recording,  // a recording runs
  paused,     // the running recording is paused
  finishing,  // a stopped recording is being finished, or its upload still runs
  done,       // the last recording is saved; the panel shows it
};

enum class Permission { need, asking, ok, denied };

// "need", "asking", "ok", "denied", as log lines print them.
const char* permissionName(Permission permission);
const char* phaseName(Phase phase);

// The last saved recording.
struct Saved {
  std::string title;
  std::int64_t seconds = 0;  // kept length in whole seconds
  std::string source;        // the service, else the application, else "All sounds"
  std::optional<std::filesystem::path> file;
  std::optional<platform::Url> meetingURL;
  friend bool operator==(const Saved&, const Saved&) = default;
};

// A meeting's upload target and its recording key.
using Upload = std::pair<common::UploadTarget, std::string>;

// The source's label for a new meeting and the call-started notification: its service, else
// its application's name, else empty (all sounds).
std::string sourceLabel(const common::AudioSource& source);
// The same, with the localized "All sounds" for all sounds, as the saved record shows it.
std::string savedSourceName(const common::AudioSource& source);

// White space and line breaks off both ends.
std::string trimmed(const std::string& text);
// Blanks (spaces and tabs) off both ends; line breaks stay.
std::string trimmedBlanks(const std::string& text);

// A manual start's title: the given one trimmed, else the default.
std::string manualTitle(const std::optional<std::string>& given, const std::string& fallback);
// A detected call's title: its own, else "<service or application> · <short date>".
std::string callTitle(const std::optional<std::string>& callTitle,
                      const std::optional<std::string>& service, const std::string& appName,
                      const std::string& shortDate);
// The title a stopped recording keeps: the edited one, untrimmed, unless it is only blanks.
std::string stopTitle(const std::string& edited, const std::string& recordingTitle);

// The manual start's source: the first running application with a process on the microphone,
// else the current source when it names an application, else all sounds.
common::AudioSource manualSource(const std::vector<common::CallApp>& runningApps,
                                 const std::vector<recording::AudioProcess>& processes,
                                 const common::AudioSource& current);

// The call a user's stop or "Don't record" passes over, so that the detector does not find it
// again at once: the call the detector follows, else the recording's own application while one
// of its processes is on the microphone. An application that is not in a call is never passed
// over: its suppression would only lift after it let go of a microphone it does not hold.
std::optional<common::CallApp> callToPassOver(const std::optional<common::CallApp>& activeCallApp,
                                              const std::optional<common::CallApp>& recordingApp,
                                              const std::vector<recording::AudioProcess>& processes);

// One pause of a recording, on the steady clock; `end` absent while it lasts.
struct PauseSpan {
  platform::SteadyTime begin;
  std::optional<platform::SteadyTime> end;
};
// The paused time within the last `span` before `now`.
platform::Duration pausedWithin(const std::vector<PauseSpan>& pauses, platform::SteadyTime now,
                                platform::Duration span);
// The waiting tail the detector measured in recording time: the paused part of it never reached
// the recording, so it is not cut from it.
platform::Duration tailInRecordingTime(platform::Duration trimTail,
                                       const std::vector<PauseSpan>& pauses,
                                       platform::SteadyTime now);

constexpr auto kShortRecording = std::chrono::seconds(15);
// An automatic recording ended by its call and shorter than 15 s without its tail is deleted.
bool isShortCall(bool automatic, bool userInitiated, platform::Duration duration,
                 platform::Duration trimTail);
// The kept length in whole seconds: duration less tail, fraction dropped, at least 0.
std::int64_t keptSeconds(platform::Duration duration, platform::Duration trimTail);

// What follows a recording's finishing.
enum class AfterFinish {
  waitForUpload,     // the upload still sends: the phase stays finishing
  savedHere,         // done, "saved" posted
  savedToPindrel,    // done, "saved-pindrel" posted
  revealTracks,      // ready, panel hidden, the working folder shown
  discarded,         // ready, panel hidden
};
// `upload`: the uploader's state, absent without one.
AfterFinish afterFinish(bool keep, bool fileSaved, const std::optional<recording::UploadState>& upload);

// The microphone health watch's step for a microphone silent for 3 s or more, by the restarts
// made so far: two plain restarts, a third without voice processing, then the alarm.
enum class MicRepair { restart, restartWithoutVoiceProcessing, alarm };
constexpr int kMicRestarts = 3;
MicRepair micRepair(int attemptsMade);

// The video state to show: a capture whose window closed shows as failed ("window closed"),
// while the recording itself still says it records.
recording::VideoState shownVideoState(const recording::VideoState& recordingState,
                                      bool stoppedOnItsOwn);

// A meeting the service still counts as recording is closed once idle for more than 180 s.
constexpr auto kLeftOpenIdle = std::chrono::seconds(180);
inline bool isLeftOpen(platform::Duration idle) { return idle > kLeftOpenIdle; }

// The phase after a start that made no recording: the start left setup or done only for the
// recording, so setup stays while a permission is missing, and done shows its saved recording.
Phase phaseAfterFailedStart(Phase before, Permission mic, Permission call);

// How old the microphone's last answer may be before a new check. The setup screen and a site
// link waiting for the microphone want each 3 s refresh to start a new check; otherwise a minute
// will do; while a recording runs, no check at all: its own capture holds the microphone, and a
// check would only cost the call.
std::optional<platform::Duration> micAnswerMaxAge(Phase phase, bool recording, bool linkWaiting);

// "the microphone", "screen capture", "the call's sound", as log lines name them.
const char* settingsPaneName(platform::SettingsPane pane);

// How a failed meeting request goes on.
enum class MeetingFailure {
  refused,  // the service said no: the recording stays on this computer
  revoked,  // the device key is no longer valid
  retry,    // anything else: try again in 15 s
};
MeetingFailure classifyMeetingFailure(const service::CallFailure& failure);

}  // namespace pindrel::model
