#include "model/call_detector.h"

#include "common/time_format.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>


namespace pindrel::model {
namespace {

using common::CallApp;
using std::chrono::seconds;
using common::wholeSeconds;

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string_view trimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool lowerLetters(std::string_view text, std::size_t minCount, std::size_t maxCount) {
  if (text.size() < minCount || text.size() > maxCount) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Three or four, four, and three or four lower-case letters joined by "-".
bool isBareMeetingCode(std::string_view text) {
  const auto first = text.find('-');
  if (first == std::string_view::npos) return false;
  const auto second = text.find('-', first + 1);
  if (second == std::string_view::npos) return false;
  return lowerLetters(text.substr(0, first), 3, 4) &&
         lowerLetters(text.substr(first + 1, second - first - 1), 4, 4) &&
         lowerLetters(text.substr(second + 1), 3, 4);
}

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

CallDetector::CallDetector(platform::Runtime& runtime, recording::Log& log)
    : myPID(static_cast<std::int32_t>(::getpid())),
      runtime_(runtime),
      log_(log) {}

CallDetector::~CallDetector() { *alive_ = false; }

CallDetector::ProcessSource CallDetector::processSourceOf(const recording::AudioQueries& queries) {
  return [&queries] { return queries.processes(); };
}

std::vector<recording::ObjectID> CallDetector::processObjects(const CallApp& app,
                                                              const ProcessSource& processes) {
  if (!processes) return {};
  return recording::processObjectsOf(processes(), app);
}

void CallDetector::start() {
  if (timer_) return;
  write("Call detection on. Rules: call app mic " + wholeSeconds(kCallAppMic) +
        " s; chat app mic+sound " + wholeSeconds(kChatMicAndSound) +
        " s; browser mic + meeting tab; stop when mic released " + wholeSeconds(kReleasedEnd) +
        " s or meeting tab closed");
  gridStart_ = runtime_.clock().steadyNow();
  std::weak_ptr<bool> alive = alive_;
  timer_ = std::make_unique<platform::Timer>(runtime_.mainLoop(), runtime_.clock(), interval,
                                             [this, alive] {
                                               if (auto live = alive.lock(); live && *live) tick();
                                             });
  tick();
}

void CallDetector::stop() { timer_.reset(); }

CallDetector::Time CallDetector::tickTime() const {
  const Time now = runtime_.clock().steadyNow();
  if (!timer_ || interval <= platform::Duration::zero()) return now;
  const double periods = std::round(static_cast<double>((now - gridStart_).count()) /
                                    static_cast<double>(interval.count()));
  return gridStart_ + interval * static_cast<std::int64_t>(periods);
}

void CallDetector::suppressCurrent(const std::optional<CallApp>& app) {
  if (!app) return;
  suppressed_.insert(app->key);
  write(app->name + ": will not record again until this call ends");
  // An application that does not hold the microphone and never let go of it in this run has no
  // call to wait out: the suppression counts from now, so that it lifts 5 s later instead of
  // lasting until the application has taken and released the microphone once more.
  if (!micSince_.contains(app->key) && !releasedSince_.contains(app->key)) {
    releasedSince_[app->key] = tickTime();
  }
  forgetActiveCall();
}

void CallDetector::forgetActiveCall() {
  activeCall_.reset();
  lastEnding_.reset();
  tabGoneSince_.reset();
}

void CallDetector::tick() {
  const Time now = tickTime();
  std::vector<recording::AudioProcess> processes;
  if (processSource) processes = processSource();
  std::erase_if(processes, [this](const auto& process) { return process.pid == myPID; });

  // Sorted bytewise by identifier, then written out.
  std::set<std::string> micUsers;
  for (const auto& process : processes) {
    if (process.usesMic) micUsers.insert(process.bundleID);
  }
  if (micUsers != lastMicUsers_) {
    std::vector<std::string> entries;
    for (const auto& id : micUsers) {
      const auto owner = CallApp::owner(id);
      entries.push_back(owner ? owner->name + " (" + recording::Log::quoted(id) + ")"
                              : recording::Log::quoted(id) + " — not a call app, ignored");
    }
    write("Microphone in use by: " + (entries.empty() ? std::string("nobody") : joined(entries)));
    lastMicUsers_ = std::move(micUsers);
  }

  std::vector<CallApp> running;
  std::set<std::string> micApps;
  std::set<std::string> soundApps;
  for (const auto& process : processes) {
    const auto owner = CallApp::owner(process.bundleID);
    if (!owner) continue;
    if (std::find(running.begin(), running.end(), *owner) == running.end()) {
      running.push_back(*owner);
    }
    if (process.usesMic) micApps.insert(owner->key);
    if (process.playsAudio) soundApps.insert(owner->key);
  }
  runningApps_ = std::move(running);

  if (soundApps != lastOutputApps_) {
    std::vector<std::string> names;
    for (const auto& key : soundApps) names.push_back(CallApp::byKey(key)->name);
    std::sort(names.begin(), names.end());
    write("Call apps playing sound: " + (names.empty() ? std::string("none") : joined(names)));
    lastOutputApps_ = soundApps;
  }

  for (const auto& app : CallApp::all()) {
    const std::string& key = app.key;
    if (micApps.contains(key)) {
      micSince_.try_emplace(key, now);
      releasedSince_.erase(key);
    } else {
      if (micSince_.contains(key)) {
        releasedSince_[key] = now;
        write(app.name + " released the microphone");
      }
      micSince_.erase(key);
      if (meetingTab_.contains(key) && (!activeCall_ || activeCall_->app.key != key)) {
        meetingTab_.erase(key);
      }
      const std::string notePrefix = key + ":";
      std::erase_if(noted_, [&](const std::string& entry) { return entry.starts_with(notePrefix); });
      if (suppressed_.contains(key)) {
        const auto released = releasedSince_.find(key);
        if (released != releasedSince_.end() && now - released->second > kSuppressionLift) {
          suppressed_.erase(key);
          write(app.name + ": call over, auto-record is armed again");
        }
      }
    }
    if (soundApps.contains(key)) {
      outSince_.try_emplace(key, now);
    } else {
      outSince_.erase(key);
    }
    if (app.kind == CallApp::Kind::browser &&
        (micApps.contains(key) || (activeCall_ && activeCall_->app.key == key))) {
      checkTabs(app, now);
    }
  }

  if (activeCall_) {
    // A copy: the end rules may clear the active call.
    const Call call = *activeCall_;
    checkEnd(call, now);
  } else if (!isRecording || !isRecording()) {
    checkStart(now);
  }
}

void CallDetector::checkStart(Time now) {
  for (const auto& app : CallApp::all()) {
    const auto mic = micSince_.find(app.key);
    if (mic == micSince_.end() || suppressed_.contains(app.key)) continue;
    const platform::Duration micFor = now - mic->second;
    const auto out = outSince_.find(app.key);
    const platform::Duration outFor =
        out == outSince_.end() ? platform::Duration::zero() : now - out->second;
    switch (app.kind) {
      case CallApp::Kind::callApp:
        if (micFor >= kCallAppMic) {
          start(Call{app, std::nullopt, std::nullopt,
                     app.name + " is using the microphone for " + wholeSeconds(micFor) +
                         " s (sound out: " + (outFor > platform::Duration::zero() ? "yes" : "no") +
                         ")"});
          return;
        }
        break;
      case CallApp::Kind::chat:
        if (micFor >= kChatMicAndSound) {
          if (outFor >= kChatMicAndSound) {
            start(Call{app, std::nullopt, std::nullopt,
                       app.name + " is using the microphone and playing sound for " +
                           wholeSeconds(std::min(outFor, micFor)) + " s"});
            return;
          }
          note(app.key, "mic-only",
               app.name +
                   " uses the microphone but plays no sound — looks like a voice message, not "
                   "recording");
        }
        break;
      case CallApp::Kind::browser: {
        if (micFor < kBrowserMic) break;
        if (const auto tab = meetingTab_.find(app.key); tab != meetingTab_.end()) {
          start(Call{app, tab->second.service, cleanTitle(tab->second),
                     app.name + " is using the microphone and has a meeting tab: " +
                         recording::Log::quoted(tab->second.url)});
          return;
        }
        const auto unreadable = tabUnavailable_.find(app.key);
        if (unreadable != tabUnavailable_.end() && micFor >= kChatMicAndSound &&
            outFor >= kChatMicAndSound) {
          start(Call{app, std::nullopt, std::nullopt,
                     app.name + " is using the microphone and playing sound (tabs unreadable: " +
                         recording::Log::quoted(unreadable->second) + ")"});
          return;
        }
        break;
      }
    }
  }
}

void CallDetector::checkEnd(const Call& call, Time now) {
  const std::string& key = call.app.key;
  std::optional<platform::Duration> left;
  if (const auto released = releasedSince_.find(key);
      released != releasedSince_.end() && !micSince_.contains(key)) {
    const platform::Duration gone = now - released->second;
    left = kReleasedEnd - gone;
    if (gone >= kReleasedEnd) {
      end(call.app.name + " released the microphone " + wholeSeconds(gone) + " s ago", gone);
      return;
    }
  }
  if (call.app.kind == CallApp::Kind::browser && call.service && !tabUnavailable_.contains(key)) {
    if (meetingTab_.contains(key)) {
      tabGoneSince_.reset();
    } else {
      if (!tabGoneSince_) tabGoneSince_ = now;
      const platform::Duration goneFor = now - *tabGoneSince_;
      const platform::Duration tabLeft = kTabGoneEnd - goneFor;
      left = left ? std::min(*left, tabLeft) : tabLeft;
      if (goneFor >= kTabGoneEnd) {
        end("the " + *call.service + " tab was closed", goneFor);
        return;
      }
    }
  }
  showCountdown(left);
}

void CallDetector::showCountdown(std::optional<platform::Duration> left) {
  if (left) {
    const auto n = static_cast<int>(
        std::max<std::int64_t>(1, std::chrono::ceil<seconds>(*left).count()));
    if (lastEnding_ == n) return;
    lastEnding_ = n;
    if (onEnding) onEnding(n);
    return;
  }
  if (!lastEnding_) return;
  lastEnding_.reset();
  if (onEnding) onEnding(std::nullopt);
}

void CallDetector::checkTabs(const CallApp& app, Time now) {
  if (!tabSource || tabCheckBusy_.contains(app.key)) return;
  if (const auto checked = tabCheckedAt_.find(app.key);
      checked != tabCheckedAt_.end() && now - checked->second < kTabCheckGap) {
    return;
  }
  tabCheckedAt_[app.key] = now;
  tabCheckBusy_.insert(app.key);
  std::weak_ptr<bool> alive = alive_;
  tabSource(app, [this, alive, app](BrowserTabs::Result result) {
    if (auto live = alive.lock(); live && *live) tabResult(app, result);
  });
}

void CallDetector::tabResult(const CallApp& app, const BrowserTabs::Result& result) {
  const std::string& key = app.key;
  tabCheckBusy_.erase(key);
  if (const auto* meeting = std::get_if<BrowserTabs::Meeting>(&result)) {
    const auto known = meetingTab_.find(key);
    if (known == meetingTab_.end() || known->second != *meeting) {
      write(app.name + ": meeting tab found — " + meeting->service + ": " +
            recording::Log::quoted(meeting->url));
    }
    meetingTab_[key] = *meeting;
    tabUnavailable_.erase(key);
  } else if (const auto* none = std::get_if<BrowserTabs::NoMeeting>(&result)) {
    if (meetingTab_.contains(key)) write(app.name + ": no meeting tab any more");
    meetingTab_.erase(key);
    tabUnavailable_.erase(key);
    if (!activeCall_) {
      note(key, "no-meeting",
           app.name + " uses the microphone, " + std::to_string(none->tabCount) +
               " tabs open, none is a meeting — not recording");
    }
  } else if (const auto* unavailable = std::get_if<BrowserTabs::Unavailable>(&result)) {
    const auto known = tabUnavailable_.find(key);
    if (known == tabUnavailable_.end() || known->second != unavailable->reason) {
      write(app.name + ": cannot read tabs — " + recording::Log::quoted(unavailable->reason));
    }
    tabUnavailable_[key] = unavailable->reason;
  }
}

void CallDetector::start(Call call) {
  write("CALL STARTED → " + call.reason);
  activeCall_ = call;
  tabGoneSince_.reset();
  if (onCallStarted) onCallStarted(call);
}

void CallDetector::end(const std::string& reason, platform::Duration tail) {
  write("CALL ENDED → " + reason);
  activeCall_.reset();
  std::weak_ptr<bool> alive = alive_;
  if (lastEnding_) {
    lastEnding_.reset();
    if (onEnding) onEnding(std::nullopt);
    // The owner may have let go of the detector in its countdown callback.
    if (alive.expired()) return;
  }
  if (onCallEnded) onCallEnded(reason, tail);
}

void CallDetector::note(const std::string& key, std::string_view tag, const std::string& text) {
  std::string entry = key + ":";
  entry += tag;
  if (noted_.insert(std::move(entry)).second) write(text);
}

std::optional<std::string> CallDetector::cleanTitle(const BrowserTabs::Meeting& meeting) {
  std::string_view title = trimBlanks(meeting.title);
  for (std::string_view prefix : {"Meet - ", "Meet – ", "Meet — "}) {
    if (title.starts_with(prefix)) title.remove_prefix(prefix.size());
  }
  if (title.empty()) return std::nullopt;
  const std::string lower = asciiLower(title);
  if (lower == "meet" || lower == "google meet" || lower == "zoom" || lower == "microsoft teams") {
    return std::nullopt;
  }
  if (isBareMeetingCode(title)) return std::nullopt;
  return std::string(title);
}

}  // namespace pindrel::model
