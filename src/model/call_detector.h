#pragma once
// Decides, once a second, whether a call is going on in one of the known applications, and when
// it is over.
//
// It looks only at the audio processes (which application holds the microphone, which plays
// sound) and, for browsers, at their tabs:
// - a call application is in a call once it has held the microphone for 3 s;
// - a chat application once it has held the microphone and played sound, each for 5 s (the
//   microphone alone looks like a voice message);
// - a browser once it has held the microphone for 2 s with a meeting tab open; when its tabs
//   cannot be read, once it has held the microphone and played sound, each for 5 s.
// A call ends when its application has let go of the microphone for 10 s, or, for a browser
// meeting of a known service, when the meeting tab has been gone for 4 s. Meanwhile onEnding
// counts down. At most one call is watched at a time, and no call starts while the owner
// records.
//
// Threading: main thread only. The tick runs on the runtime's main loop; the tab source's
// completions must come on the main loop too (they may also come inside the request). Results
// that arrive after the detector is gone are dropped.
//
// Every tick is stamped with its place on the tick grid (start + n × interval), so that a tick
// that wakes a little late does not move a threshold to the next tick.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_app.h"
#include "common/log.h"
#include "model/browser_tabs.h"
#include "platform/runtime/dispatch.h"
#include "recording/audio_queries.h"

namespace pindrel::model {

class CallDetector {
 public:
  // A detected call.
  struct Call {
    common::CallApp app;
    std::optional<std::string> service;  // the meeting service of a browser meeting tab
    std::optional<std::string> title;    // the meeting tab's title, cleaned; absent if it says nothing
    std::string reason;                  // why it counts as a call; the recording's start reason
    friend bool operator==(const Call&, const Call&) = default;
  };

  using ProcessSource = std::function<std::vector<recording::AudioProcess>()>;
  using TabSource = std::function<void(const common::CallApp&, BrowserTabs::Completion)>;

  // Thresholds of the rules.
  static constexpr auto kCallAppMic = std::chrono::seconds(3);
  static constexpr auto kChatMicAndSound = std::chrono::seconds(5);
  static constexpr auto kBrowserMic = std::chrono::seconds(2);
  static constexpr auto kReleasedEnd = std::chrono::seconds(10);
  static constexpr auto kTabGoneEnd = std::chrono::seconds(4);
  static constexpr auto kSuppressionLift = std::chrono::seconds(5);
  static constexpr auto kTabCheckGap = std::chrono::seconds(2);

  // `runtime` and `log` must outlive the detector. Both sources are empty (no processes, no tab
  // checks) until the owner sets them before start(): processSourceOf() over the audio server's
  // queries and BrowserTabs::source(), or scripted ones.
  CallDetector(platform::Runtime& runtime, recording::Log& log);
  ~CallDetector();
  CallDetector(const CallDetector&) = delete;
  CallDetector& operator=(const CallDetector&) = delete;

  // --- what the owner sets (before start(), or at any time on the main thread) ----------------
  std::function<void(const Call&)> onCallStarted;
  // The reason, and the time at the recording's end spent waiting for the end to be confirmed.
  std::function<void(const std::string& reason, platform::Duration tail)> onCallEnded;
  // Whole seconds until the call counts as ended, or absent to withdraw the countdown.
  std::function<void(std::optional<int>)> onEnding;
  // Whether a recording exists; no start rule runs while it does.
  std::function<bool()> isRecording = [] { return false; };
  // The owner's automatic-recording setting, kept current by the owner; the rules do not read it.
  bool autoRecord = false;
  ProcessSource processSource;
  TabSource tabSource;
  platform::Duration interval = std::chrono::seconds(1);
  // This application's own audio processes never count.
  std::int32_t myPID;

  // --- operations ------------------------------------------------------------------------------
  // Logs the rules, starts the repeating tick and ticks once at once. Once.
  void start();
  // Stops the tick (the detector is not used again afterwards).
  void stop();
  // Passes over `app`'s current call: it is not reported again until the application has let go
  // of the microphone for more than 5 s. Forgets the active call (and its countdown) without
  // calling onEnding or onCallEnded. Nothing for an absent application.
  void suppressCurrent(const std::optional<common::CallApp>& app);
  // Stops watching the active call without reporting its end (the user keeps recording, or the
  // recording was stopped): forgets the call, its countdown and its missing-tab time, without
  // calling onEnding or onCallEnded.
  void forgetActiveCall();

  // --- what the owner reads --------------------------------------------------------------------
  const std::optional<Call>& activeCall() const { return activeCall_; }
  // The last value given to onEnding; absent while no countdown is shown.
  std::optional<int> lastEnding() const { return lastEnding_; }
  // The known applications with at least one audio process, in the order of their first process.
  const std::vector<common::CallApp>& runningApps() const { return runningApps_; }
  // Keys of the applications whose current call is passed over.
  const std::set<std::string>& suppressed() const { return suppressed_; }
  bool isStarted() const { return timer_ != nullptr; }

  // The audio-process objects of `app` in the list that `processes` gives now.
  static std::vector<recording::ObjectID> processObjects(const common::CallApp& app,
                                                         const ProcessSource& processes);
  // The process list of `queries`, which must outlive the source.
  static ProcessSource processSourceOf(const recording::AudioQueries& queries);

  // A meeting tab's title as a call's title: trimmed, without a "Meet - " prefix (also with an
  // en or em dash); absent when empty, a bare service name or a bare meeting code.
  static std::optional<std::string> cleanTitle(const BrowserTabs::Meeting& meeting);

 private:
  using Time = platform::SteadyTime;

  void tick();
  Time tickTime() const;
  void checkStart(Time now);
  void checkEnd(const Call& call, Time now);
  void checkTabs(const common::CallApp& app, Time now);
  void tabResult(const common::CallApp& app, const BrowserTabs::Result& result);
  void start(Call call);
  void end(const std::string& reason, platform::Duration tail);
  void showCountdown(std::optional<platform::Duration> left);
  void note(const std::string& key, std::string_view tag, const std::string& text);
  void write(const std::string& line) { log_.write(line); }

  platform::Runtime& runtime_;
  recording::Log& log_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  std::unique_ptr<platform::Timer> timer_;
  Time gridStart_{};

  std::optional<int> lastEnding_;
  std::optional<Call> activeCall_;
  std::map<std::string, Time> micSince_;
  std::map<std::string, Time> outSince_;
  std::map<std::string, Time> releasedSince_;
  std::set<std::string> lastMicUsers_;
  std::set<std::string> lastOutputApps_;
  std::map<std::string, BrowserTabs::Meeting> meetingTab_;
  std::map<std::string, Time> tabCheckedAt_;
  std::set<std::string> tabCheckBusy_;
  std::map<std::string, std::string> tabUnavailable_;
  std::optional<Time> tabGoneSince_;
  std::set<std::string> noted_;
  std::set<std::string> suppressed_;
  std::vector<common::CallApp> runningApps_;
};

}  // namespace pindrel::model
