/*
 * Turns values the caller has gathered, such as the process list, the pauses and the current time,
 * into decisions the caller then carries out. The time functions build on each other:
 * pausedWithin() feeds tailInRecordingTime(), whose result is a tail in the recording's own time,
 * as isShortCall() and keptSeconds() need it to subtract it from a duration. The switches have no
 * default case, so a compiler that warns about unhandled enumerators can point out a new one.
 */
#include "model/model_rules.h"

#include <algorithm>
#include <cmath>
#include <variant>

#include "platform/runtime/localization.h"
#include "service/account.h"

namespace pindrel::model {

const char* permissionName(Permission permission) {
  switch (permission) {
    case Permission::need:
      return "need";
    case Permission::asking:
      return "asking";
    case Permission::ok:
      return "ok";
    case Permission::denied:
      return "denied";
  }
  // Reached only by a value outside the enumerators.
  return "need";
}

const char* phaseName(Phase phase) {
  switch (phase) {
    case Phase::setup:
      return "setup";
    case Phase::ready:
      return "ready";
    case Phase::recording:
      return "recording";
    case Phase::paused:
      return "paused";
    case Phase::finishing:
      return "finishing";
    case Phase::done:
      return "done";
  }
  return "ready";
}

std::string sourceLabel(const common::AudioSource& source) {
  if (source.service) return *source.service;
  if (source.app) return source.app->name;
  return {};
}

std::string savedSourceName(const common::AudioSource& source) {
  std::string label = sourceLabel(source);
  return label.empty() ? platform::localized("All sounds") : label;
}

std::string trimmed(const std::string& text) { return service::trimWhitespace(text); }

std::string trimmedBlanks(const std::string& text) {
  // A line break is no blank here, so a title holding only a line break counts as text in
  // stopTitle().
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  auto first = std::find_if_not(text.begin(), text.end(), blank);
  // base() points one past the last non-blank: " a " gives first 1 and last 2. In text of only
  // blanks, first is the end and last the beginning, so the comparison below keeps a reversed
  // range from the string constructor.
  auto last = std::find_if_not(text.rbegin(), text.rend(), blank).base();
  return first < last ? std::string(first, last) : std::string();
}

std::string manualTitle(const std::optional<std::string>& given, const std::string& fallback) {
  // A given title of only white space ends up empty and so takes the fallback too.
  std::string title = given ? trimmed(*given) : std::string();
  return title.empty() ? fallback : title;
}

std::string callTitle(const std::optional<std::string>& title,
                      const std::optional<std::string>& service, const std::string& appName,
                      const std::string& shortDate) {
  // Only an absent title is replaced; a present but empty one is returned as it is.
  if (title) return *title;
  return service.value_or(appName) + " · " + shortDate;
}

std::string stopTitle(const std::string& edited, const std::string& recordingTitle) {
  return trimmedBlanks(edited).empty() ? recordingTitle : edited;
}

common::AudioSource manualSource(const std::vector<common::CallApp>& runningApps,
                                 const std::vector<recording::AudioProcess>& processes,
                                 const common::AudioSource& current) {
  // The order of runningApps decides between several applications on the microphone; the order of
  // the processes doesn't matter.
  for (const common::CallApp& app : runningApps) {
    bool onMic = std::any_of(processes.begin(), processes.end(), [&](const recording::AudioProcess& p) {
      return p.usesMic && app.owns(p.bundleID);
    });
    // The service is left empty even when `current` names this same application with one.
    if (onMic) return common::AudioSource{app, std::nullopt};
  }
  if (current.app) return current;
  return {};
}

std::optional<common::CallApp> callToPassOver(const std::optional<common::CallApp>& activeCallApp,
                                              const std::optional<common::CallApp>& recordingApp,
                                              const std::vector<recording::AudioProcess>& processes) {
  // Returned without a look at the microphone; only the recording's own application has to pass
  // that test.
  if (activeCallApp) return activeCallApp;
  if (!recordingApp) return std::nullopt;
  bool onMic = std::any_of(processes.begin(), processes.end(), [&](const recording::AudioProcess& p) {
    return p.usesMic && recordingApp->owns(p.bundleID);
  });
  if (onMic) return recordingApp;
  return std::nullopt;
}

platform::Duration pausedWithin(const std::vector<PauseSpan>& pauses, platform::SteadyTime now,
                                platform::Duration span) {
  const platform::SteadyTime from = now - span;
  platform::Duration total{0};
  for (const PauseSpan& pause : pauses) {
    // Each pause is clipped to the window, an open one ending at `now`. With now at 100 s and a
    // span of 30 s, pauses 60–75 and 90–open count 5 + 10 = 15 s.
    platform::SteadyTime begin = std::max(pause.begin, from);
    platform::SteadyTime end = std::min(pause.end.value_or(now), now);
    // A pause that ended before the window has its clipped end before its begin and would reduce
    // the total. Overlapping pauses would count twice, so the spans must be disjoint.
    if (end > begin) total += end - begin;
  }
  return total;
}

platform::Duration tailInRecordingTime(platform::Duration trimTail,
                                       const std::vector<PauseSpan>& pauses,
                                       platform::SteadyTime now) {
  if (trimTail <= platform::Duration(0)) return platform::Duration(0);
  // A 30 s tail with 15 s of it paused leaves 15 s to cut.
  return std::max(trimTail - pausedWithin(pauses, now, trimTail), platform::Duration(0));
}

bool isShortCall(bool automatic, bool userInitiated, platform::Duration duration,
                 platform::Duration trimTail) {
  // The limit is exclusive: with a 30 s tail, a 44 s recording is short and a 45 s one isn't.
  return automatic && !userInitiated && duration - trimTail < kShortRecording;
}

std::int64_t keptSeconds(platform::Duration duration, platform::Duration trimTail) {
  // Negative when the tail is longer than the recording; the test below turns that into 0.
  platform::Duration kept = duration - trimTail;
  return kept > platform::Duration(0) ? std::chrono::duration_cast<std::chrono::seconds>(kept).count()
                                      : 0;
}

AfterFinish afterFinish(bool keep, bool fileSaved, const std::optional<recording::UploadState>& upload) {
  using Kind = recording::UploadState::Kind;
  // A saved file wins even when the recording was not to be kept, and the upload's state plays no
  // part here.
  if (!keep) return fileSaved ? AfterFinish::savedHere : AfterFinish::discarded;
  if (upload) {
    switch (upload->kind()) {
      case Kind::sending:
      case Kind::offline:
      case Kind::slow:
        return AfterFinish::waitForUpload;
      case Kind::done:
      // Neither outcome decides alone: a saved local file comes first, and only without one does a
      // done upload count.
      case Kind::failed:
        break;
    }
  }
  if (fileSaved) return AfterFinish::savedHere;
  // Whatever became of the local copy, the service holds the whole recording.
  if (upload && upload->is(Kind::done)) return AfterFinish::savedToPindrel;
  return AfterFinish::revealTracks;
}

MicRepair micRepair(int attemptsMade) {
  // With kMicRestarts at 3, attempts 0 and 1 restart plainly, 2 drops voice processing, and 3 or
  // more raise the alarm.
  if (attemptsMade < kMicRestarts - 1) return MicRepair::restart;
  if (attemptsMade == kMicRestarts - 1) return MicRepair::restartWithoutVoiceProcessing;
  return MicRepair::alarm;
}

recording::VideoState shownVideoState(const recording::VideoState& recordingState,
                                      bool stoppedOnItsOwn) {
  // Only a state that still says recording is replaced, so a failure already noted keeps its own
  // text.
  if (recordingState.kind == recording::VideoState::Kind::recording && stoppedOnItsOwn) {
    return {recording::VideoState::Kind::failed, "window closed"};
  }
  return recordingState;
}

MeetingFailure classifyMeetingFailure(const service::CallFailure& failure) {
  // get_if gives null when the failure holds another alternative, which then falls through to
  // retry.
  if (const auto* error = std::get_if<service::AccountError>(&failure)) {
    switch (error->kind) {
      case service::AccountError::Case::refused:
        return MeetingFailure::refused;
      case service::AccountError::Case::revoked:
        return MeetingFailure::revoked;
      case service::AccountError::Case::bad:
      case service::AccountError::Case::http:
      case service::AccountError::Case::notConnected:
        return MeetingFailure::retry;
    }
  }
  return MeetingFailure::retry;
}

Phase phaseAfterFailedStart(Phase before, Permission mic, Permission call) {
  // Setup is left only when both permissions are ok; every other earlier phase is returned
  // unchanged.
  if (before == Phase::setup && mic == Permission::ok && call == Permission::ok) return Phase::ready;
  return before;
}

std::optional<platform::Duration> micAnswerMaxAge(Phase phase, bool recording, bool linkWaiting) {
  // Tested first, so a running recording rules out the check even while a link waits.
  if (recording) return std::nullopt;
  // A little under the refresh's 3 s, so that each refresh starts one.
  if (phase == Phase::setup || linkWaiting) return std::chrono::seconds(2);
  return std::chrono::seconds(60);
}

const char* settingsPaneName(platform::SettingsPane pane) {
  switch (pane) {
    case platform::SettingsPane::microphone:
      return "the microphone";
    case platform::SettingsPane::screenCapture:
      return "screen capture";
    case platform::SettingsPane::callAudio:
      return "the call's sound";
  }
  return "";
}

}  // namespace pindrel::model
