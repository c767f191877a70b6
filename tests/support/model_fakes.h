/*
 * These fakes run the model without devices, network or desktop, and the test scripts them through
 * public fields. Some answers go through the runtime's main loop, at once or after a scripted
 * delay; others, such as finishing a recording, a rebuild or a microphone request, wait in a
 * stored callback until the test calls it. Time comes from the runtime's clock, so durations and
 * late answers follow that clock. The fakes hold the trace and the runtime by reference, so both
 * must outlive them, and some destructors still use them.
 */
#pragma once
// Fakes of what the recorder model reaches: recordings, the account, the uploads' statics, the
// process list, the notifier and the file manager. Each notes what it was asked in one shared
// trace, so that a test reads a whole timeline at once. Main thread only, like the model.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/model_services.h"
#include "model/notifier.h"
#include "platform/runtime/dispatch.h"
#include "service/account.h"
#include "support/fake_upload_link.h"

namespace pindrel::testing {

// Events in order, as "what: detail" lines.
class Trace {
 public:
  void add(std::string line) { lines_.push_back(std::move(line)); }
  const std::vector<std::string>& lines() const { return lines_; }
  // The lines since the last call.
  std::vector<std::string> take() {
    // Copies from the first unread line on: after five lines have been taken and two more added,
    // this gives those two. `lines()` and `has()` still see the whole history.
    std::vector<std::string> out(lines_.begin() + static_cast<std::ptrdiff_t>(taken_), lines_.end());
    taken_ = lines_.size();
    return out;
  }
  bool has(const std::string& line) const {
    // Matches a whole line exactly, not a part of one, and also finds lines already taken.
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }

 private:
  std::vector<std::string> lines_;
  std::size_t taken_ = 0;
};

// A recording without sound or files: its duration is computed from the clock, its meters are
// plain fields, and its upload is a FakeUploadLink that the test can reach through `fakeUpload()`.
class FakeRecording final : public model::ModelRecording {
 public:
  FakeRecording(Trace& trace, platform::Runtime& runtime, recording::Recording::Options options)
      : trace_(trace), clock_(runtime.clock()), main_(runtime.mainLoop()),
        options_(std::move(options)), title_(options_.title),
        language_(std::nullopt) {
    // A recording made with an upload has its link from the start; `backlog` is not applied here,
    // only to a link attached later.
    if (options_.upload) {
      upload_ = std::make_shared<FakeUploadLink>();
      target_ = options_.upload->first;
    }
  }

  // ---- ModelRecording
  void start() override {
    startedAt_ = clock_.steadyNow();
    micStartedAt_ = *startedAt_;
    // Both meters count their silence from the start of the recording, not from a default time far
    // in the past.
    mic.lastSoundAt = mic.lastNonZeroAt = call.lastSoundAt = call.lastNonZeroAt = *startedAt_;
    trace_.add("recording start: " + title_);
  }
  void pause() override {
    trace_.add("recording pause");
    pausedAt_ = clock_.steadyNow();
  }
  void resume() override {
    trace_.add("recording resume");
    // Adds the pause that just ended to the total. A resume without a pause leaves its line in the
    // trace and changes no time.
    if (pausedAt_) paused_ += clock_.steadyNow() - *pausedAt_;
    pausedAt_.reset();
  }
  void finish(const std::string& stopReason, bool keep, platform::Duration trimTail,
              recording::Recording::Completion completion) override {
    trace_.add("recording finish: " + stopReason + " keep=" + (keep ? "yes" : "no") + " tail=" +
               std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(trimTail).count()) +
               "ms");
    // Freezes the time at the request, not at `complete()`. A second call would store the same
    // value, because `duration()` already returns the frozen one.
    finishedDuration_ = duration();
    if (!keep) discarded_ = true;
    // The upload learns its fate at once, while the local copy stays open until the test calls
    // `complete()`.
    if (upload_) {
      if (keep) {
        upload_->finishRecording();
      } else {
        upload_->discard();
      }
    }
    completion_ = std::move(completion);
  }
  void attachUpload(const common::UploadTarget& target, const std::string&,
                    recording::Recording::AttachCompletion done) override {
    recording::Recording::Attachment outcome;
    // Three outcomes: the scripted error, a new link, or neither. The last comes when an upload
    // already exists or the recording was discarded, and then nothing is traced.
    if (attachError) {
      outcome.error = attachError;
    } else if (!upload_ && !discarded_) {
      upload_ = std::make_shared<FakeUploadLink>();
      // Set before the link is handed out, so the model's first look at it already shows the
      // backlog.
      upload_->setUnsent(backlog);
      target_ = target;
      trace_.add("recording attach: " + target.meetingId);
      outcome.upload = upload_;
    }
    // The state has changed by now, but the caller hears of it in a later turn of the loop, never
    // inside its own call. The closure keeps its own copy of the outcome, and with it the link.
    main_.post([done = std::move(done), outcome] { done(outcome); });
  }
  void changeSource(const common::AudioSource& source) override {
    options_.source = source;
    trace_.add("recording source " + source.shortName());
  }
  void findMeetingWindow() override { trace_.add("recording find window"); }
  void stopVideo() override { trace_.add("recording stop video"); }
  void chooseWindow(std::uint32_t windowID) override {
    trace_.add("recording choose window " + std::to_string(windowID));
  }
  void setMuted(bool muted) override { trace_.add(std::string("recording muted=") + (muted ? "yes" : "no")); }
  std::optional<std::string> switchMicrophone(const std::optional<std::string>& uid) override {
    trace_.add("recording mic " + uid.value_or("default"));
    // The attempt is already in the trace; on failure the old microphone name stays.
    if (micError) return micError;
    micName = uid.value_or("Default input");
    return std::nullopt;
  }
  // What the tracks have not taken yet: counted only by the settled duration.
  platform::Duration queued{0};
  // With 10 s recorded and 200 ms in `queued` this gives 10.2 s, while `duration()` stays at 10 s.
  platform::Duration settledDuration() override { return duration() + queued; }
  // Recording time: since the start, less the pauses; frozen once finishing began.
  platform::Duration duration() override {
    if (finishedDuration_) return *finishedDuration_;
    if (!startedAt_) return platform::Duration(0);
    platform::Duration paused = paused_;
    // A pause still open counts up to now, so the result stands still meanwhile. Started at 0 and
    // paused at 10 s, it gives 10 s at 12 s; resumed at 15 s, it gives 25 s at 30 s.
    if (pausedAt_) paused += clock_.steadyNow() - *pausedAt_;
    return clock_.steadyNow() - *startedAt_ - paused;
  }
  bool automatic() const override { return options_.automatic; }
  common::AudioSource source() const override { return options_.source; }
  std::string title() const override { return title_; }
  void setTitle(std::string title) override { title_ = std::move(title); }
  std::optional<std::string> language() const override { return language_; }
  void setLanguage(std::optional<std::string> language) override { language_ = std::move(language); }
  bool wantVideo() const override { return options_.video; }
  bool discarded() const override { return discarded_; }
  std::shared_ptr<recording::UploadLink> uploader() const override { return upload_; }
  std::optional<common::UploadTarget> uploadTarget() const override { return target_; }
  // Needs an upload as well as the option, so a recording made without one can change its answer
  // when a link is attached.
  bool skippedLocalCopy() const override { return !options_.keepLocalCopy && upload_ != nullptr; }
  bool callAudioFailed() const override { return tapFailed; }
  recording::VideoState videoState() const override { return video; }
  std::string micDeviceName() const override { return micName; }
  recording::TrackWriter::Meter micMeter() const override { return mic; }
  recording::TrackWriter::Meter callMeter() const override { return call; }
  // A microphone that gives only zeros, from its last (re)start, unless `micHears`.
  platform::Duration micDigitalSilence() const override {
    return micHears ? platform::Duration(0) : clock_.steadyNow() - micStartedAt_;
  }
  bool micHeardSinceStart() const override { return micHears; }
  void setMicLastNonZeroAt(platform::SteadyTime at) override { mic.lastNonZeroAt = at; }
  void restartMic() override {
    // Only the silence measured by `micDigitalSilence()` starts again; the meter and `micHears`
    // keep their values.
    micStartedAt_ = clock_.steadyNow();
    trace_.add("recording mic restart");
  }
  void setMicVoiceProcessing(bool on) override {
    trace_.add(std::string("recording voice processing ") + (on ? "on" : "off"));
  }
  // Counted, not traced: they come every 5 s.
  void refreshTapIfNeeded() override { ++tapRefreshes; }
  void recheckMeetingWindow() override { ++windowRechecks; }
  bool videoStoppedOnItsOwn() const override { return videoStopped; }

  // Sound that arrives now on both tracks.
  void hear(float level = 0.1f) {
    const platform::SteadyTime now = clock_.steadyNow();
    // The values are given by position, so they depend on the order of the fields in Meter.
    mic = {level, now, true, now};
    call = {level, now, true, now};
    // Stays set until the test clears it, and until then `micDigitalSilence()` gives 0 however
    // long no sound comes.
    micHears = true;
  }

  // ---- What the test controls
  // Ends the finishing with this local copy (or none).
  void complete(std::optional<std::filesystem::path> saved) {
    // A fatal assertion returns from the function, so an unfinished recording fails the test
    // without calling an empty completion.
    ASSERT_TRUE(completion_) << "the recording was not finished";
    // Taken out of the member before the call, so that `finishing()` is already false for code the
    // completion runs. The member is cleared by hand because a move need not leave it empty.
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(std::move(saved));
  }
  bool finishing() const { return completion_ != nullptr; }
  // A finishing the test never completed holds the model's closure, which holds this recording:
  // dropping it at the end of the test breaks that cycle.
  void forgetFinishing() { completion_ = nullptr; }
  const recording::Recording::Options& options() const { return options_; }
  std::shared_ptr<FakeUploadLink> fakeUpload() const { return upload_; }

  std::optional<std::string> attachError;
  // Pieces recorded before a late upload is attached: its first unsent count.
  std::int64_t backlog = 0;
  std::optional<std::string> micError;
  bool tapFailed = false;
  recording::VideoState video;
  std::string micName = "Built-in microphone";
  recording::TrackWriter::Meter mic;
  recording::TrackWriter::Meter call;
  bool micHears = false;
  bool videoStopped = false;
  int tapRefreshes = 0;
  int windowRechecks = 0;

 private:
  Trace& trace_;
  const platform::Clock& clock_;
  platform::MainLoop& main_;
  // Must stay declared before `title_`, whose initialiser reads the title from here; members are
  // initialised in the order of declaration.
  recording::Recording::Options options_;
  std::string title_;
  std::optional<std::string> language_;
  std::optional<platform::SteadyTime> startedAt_;
  platform::SteadyTime micStartedAt_{};
  std::optional<platform::SteadyTime> pausedAt_;
  platform::Duration paused_{0};
  std::optional<platform::Duration> finishedDuration_;
  bool discarded_ = false;
  std::shared_ptr<FakeUploadLink> upload_;
  std::optional<common::UploadTarget> target_;
  recording::Recording::Completion completion_;
};

// Makes the recordings and shares their ownership with the model, so a test can still inspect one
// after the model has let it go. That is also why its destructor has to drop any completion left
// open.
class FakeRecordingFactory final : public model::RecordingFactory {
 public:
  FakeRecordingFactory(Trace& trace, platform::Runtime& runtime) : trace_(trace), runtime_(runtime) {}
  ~FakeRecordingFactory() override {
    for (const auto& recording : made_) recording->forgetFinishing();
  }
  FakeRecordingFactory(const FakeRecordingFactory&) = delete;
  FakeRecordingFactory& operator=(const FakeRecordingFactory&) = delete;

  std::shared_ptr<model::ModelRecording> create(recording::Recording::Options options) override {
    // Thrown before anything is made, so a failed creation adds nothing to `made()` and no line to
    // the trace.
    if (failWith) throw std::runtime_error(*failWith);
    auto made = std::make_shared<FakeRecording>(trace_, runtime_, std::move(options));
    made_.push_back(made);
    return made;
  }
  double freeGB() override { return free; }
  std::vector<std::filesystem::path> unfinishedDirs() override { return unfinished; }
  // Each rebuild ends when the test says, with the file it names.
  void recover(const std::filesystem::path& dir,
               std::function<void(std::optional<std::filesystem::path>)> done) override {
    trace_.add("rebuild " + dir.filename().string());
    // Callbacks are kept in the order of the requests and are not removed when called; the test
    // picks one by index and calls it with a file or with nothing.
    rebuilds.push_back(std::move(done));
  }
  std::vector<std::filesystem::path> unfinished;
  std::vector<std::function<void(std::optional<std::filesystem::path>)>> rebuilds;

  // The recordings made, oldest first.
  const std::vector<std::shared_ptr<FakeRecording>>& made() const { return made_; }
  // Requires a recording made earlier: `back()` on an empty vector is undefined.
  FakeRecording& last() { return *made_.back(); }

  std::optional<std::string> failWith;
  double free = 100;

 private:
  Trace& trace_;
  platform::Runtime& runtime_;
  std::vector<std::shared_ptr<FakeRecording>> made_;
};

// The account, answering meeting requests from a script of answers on the runtime's clock.
class FakeAccount final : public model::MeetingAccount {
 public:
  // One scripted reply: `after` is the delay counted from the request, and `outcome` may be a
  // meeting or a failure.
  struct Answer {
    platform::Duration after;
    service::Outcome<service::Meeting> outcome;
  };

  FakeAccount(Trace& trace, platform::Runtime& runtime) : trace_(trace), runtime_(runtime) {}

  bool isConnected() const override { return connected; }
  void connect() override { trace_.add("account connect"); }
  void setOnConnected(std::function<void()> callback) override { onConnected = std::move(callback); }

  void createMeeting(platform::Duration within, service::MeetingRequest request,
                     service::Account::RaceDone done) override {
    note("meeting race", request);
    std::optional<Answer> answer = next();
    // Not even the limit `within` ends such a request: `done` is not called at all, though the
    // request has been noted.
    if (!answer) return;  // never answers
    platform::MainLoop& main = runtime_.mainLoop();
    // With a limit of 5 s, an answer after 2 s arrives at 2 s as the result. One after 8 s gives
    // an empty result at 5 s, and the late meeting is fulfilled at 8 s. An answer at exactly 5 s
    // counts as late.
    if (answer->after < within) {
      main.postAfter(answer->after, [done, outcome = answer->outcome] {
        // A failure in time gives no meeting and no late meeting either, which sets it apart from
        // a race that ran out.
        done(outcome.ok() ? std::optional(outcome.value()) : std::nullopt, nullptr);
      });
      return;
    }
    // Shared by both timers, so it lives until the answer comes even if the model drops its own
    // reference.
    auto late = std::make_shared<service::LateMeeting>(main);
    main.postAfter(within, [done, late] { done(std::nullopt, late); });
    main.postAfter(answer->after, [late, outcome = answer->outcome] { late->fulfil(outcome); });
  }
  void createMeeting(service::MeetingRequest request, service::Account::MeetingDone done) override {
    note("meeting create", request);
    std::optional<Answer> answer = next();
    if (!answer) return;
    runtime_.mainLoop().postAfter(answer->after, [done, outcome = answer->outcome] { done(outcome); });
  }

  void activeRecordings(
      std::function<void(service::Outcome<std::vector<service::ServerRecording>>)> done) override {
    trace_.add("account list open recordings");
    // The list is copied at the request, so changes the test makes before the reply runs do not
    // show in it.
    runtime_.mainLoop().post([done, list = openRecordings] { done(list); });
  }
  void abandon(const std::string& meetingId,
               std::function<void(service::Outcome<std::string>)> done) override {
    trace_.add("account abandon " + meetingId);
    // Always succeeds, and leaves `openRecordings` as it is; a test that lists again must take the
    // entry out itself.
    runtime_.mainLoop().post([done] { done(std::string("closed")); });
  }
  void handleConnected(const std::vector<platform::QueryItem>& items) override {
    // Written as "account connected link: a=1 b=-", where "-" stands for an item without a value.
    // `connected` does not change here; `connectNow()` does that.
    std::string line = "account connected link:";
    for (const auto& item : items) line += " " + item.name + "=" + item.value.value_or("-");
    trace_.add(line);
  }
  // Calls the stored connection callback, as a successful connect does.
  void connectNow() {
    // Set before the callback runs, so that the callback finds the account connected.
    connected = true;
    auto callback = std::move(onConnected);
    // Cleared before the call, so the callback runs once and may store a new one for the next
    // connection without losing it.
    onConnected = nullptr;
    if (callback) callback();
  }

  bool connected = true;
  std::function<void()> onConnected;
  std::vector<service::ServerRecording> openRecordings;
  // Answers in the order the requests come; then `always`, else no answer at all.
  std::deque<Answer> answers;
  std::optional<Answer> always;
  std::vector<service::MeetingRequest> requests;

 private:
  void note(const std::string& what, const service::MeetingRequest& request) {
    requests.push_back(request);
    // Gives, for example, "meeting create: Standup by user sound from browser"; the "from" part is
    // left out when the request has no source.
    trace_.add(what + ": " + request.title + " by " + request.startedBy +
               (request.video ? " video" : " sound") +
               (request.source ? " from " + *request.source : std::string()));
  }
  std::optional<Answer> next() {
    if (!answers.empty()) {
      // Copied before `pop_front()`, which destroys the element that `front()` refers to.
      Answer answer = answers.front();
      answers.pop_front();
      return answer;
    }
    return always;
  }

  Trace& trace_;
  platform::Runtime& runtime_;
};

// A meeting ready to use as an answer. All of them share one server and one key, so tests tell
// them apart by `id`.
inline service::Meeting meeting(std::string id, std::optional<std::string> title = std::nullopt,
                                bool video = true) {
  return service::Meeting{common::UploadTarget{"http://127.0.0.1:9", std::move(id), video},
                          "key-" + std::string("x"), std::move(title)};
}

// Permissions held as plain fields. This fake writes nothing to the trace; tests read the counters
// and lists instead.
class FakePermissions final : public model::PermissionSource {
 public:
  Microphone microphone() override { return mic; }
  bool screenAccess() override { return screen; }
  void requestMicrophone(std::function<void(bool granted)> answer) override {
    // Calling the stored answer does not change `mic`; the test sets that as well when the model
    // is to read the new state.
    micAnswers.push_back(std::move(answer));
  }
  bool requestScreenAccess() override {
    ++screenRequests;
    // The grant lasts: `screenAccess()` stays true from here on, even if `grantScreen` is cleared.
    if (grantScreen) screen = true;
    return screen;
  }
  std::optional<std::string> openSettings(platform::SettingsPane pane) override {
    // Noted even when no settings program is there to open it.
    openedSettings.push_back(pane);
    return settingsProgram;
  }
  Microphone mic = Microphone::authorized;
  // What openSettings answers; nothing: none is installed.
  std::optional<std::string> settingsProgram = "settings-program";
  std::vector<platform::SettingsPane> openedSettings;
  bool screen = true;
  bool grantScreen = false;
  int screenRequests = 0;
  // The microphone requests, each answered by the test.
  std::vector<std::function<void(bool granted)>> micAnswers;
};

// A sound check whose meters start as the model asks and show the levels the test sets.
class FakeSoundCheck final : public model::ModelSoundCheck {
 public:
  explicit FakeSoundCheck(Trace& trace) : trace_(trace) {}
  ~FakeSoundCheck() override { trace_.add("sound check dropped"); }
  void startMic() override {
    // A repeated start leaves no second line in the trace; after `stop()`, a new start is traced
    // again.
    if (micRunning) return;
    trace_.add("sound check mic");
    micRunning = true;
  }
  void startCallAudio() override {
    if (tapRunning) return;
    trace_.add("sound check call audio");
    tapRunning = true;
  }
  void stop() override {
    // Traced on every call, also when neither meter was running.
    trace_.add("sound check stop");
    micRunning = tapRunning = false;
  }
  float micLevel() const override { return micRunning ? mic : 0; }
  float callLevel() const override { return tapRunning ? call : 0; }

  bool micRunning = false;
  bool tapRunning = false;
  float mic = 0.2f;
  float call = 0.3f;

 private:
  Trace& trace_;
};

class FakeSoundChecks final : public model::SoundCheckFactory {
 public:
  explicit FakeSoundChecks(Trace& trace) : trace_(trace) {}
  std::unique_ptr<model::ModelSoundCheck> create() override {
    trace_.add("sound check made");
    auto check = std::make_unique<FakeSoundCheck>(trace_);
    // Taken before ownership goes to the caller. The pointer does not keep the check alive, so it
    // must not be followed once the model has dropped it.
    last = check.get();
    ++made;
    return check;
  }
  // The one made last; it may have been dropped since (see the trace).
  FakeSoundCheck* last = nullptr;
  int made = 0;

 private:
  Trace& trace_;
};

class FakeUploadStatics final : public model::UploadStatics {
 public:
  explicit FakeUploadStatics(Trace& trace) : trace_(trace) {}
  void cancel(const common::UploadTarget& target, const std::string&) override {
    trace_.add("cancel meeting " + target.meetingId);
  }
  std::vector<std::filesystem::path> pendingDirs() override { return pending; }
  // A folder named "<meeting id>" resumes as that meeting's upload; one named "broken" does not.
  std::optional<Resumed> resume(const std::filesystem::path& dir) override {
    if (dir.filename() == "broken") return std::nullopt;
    auto upload = std::make_shared<FakeUploadLink>();
    upload->setWritten(5);
    // Keeps a share of the link so the test can drive it afterwards. Resuming is not traced: this
    // list, in the order of the calls, is the record of it, and a "broken" folder adds nothing.
    resumed.push_back(upload);
    return Resumed{upload, dir.filename().string()};
  }
  std::vector<std::filesystem::path> pending;
  std::vector<std::shared_ptr<FakeUploadLink>> resumed;

 private:
  Trace& trace_;
};

class FakeProcessList final : public model::ProcessList {
 public:
  // Returns a copy, so a change to `list` shows at the model's next look and not in a result it
  // already holds.
  std::vector<recording::AudioProcess> processes() const override { return list; }
  std::vector<recording::AudioProcess> list;
};

class FakeNotifier final : public model::Notifier {
 public:
  explicit FakeNotifier(Trace& trace) : trace_(trace) {}
  void callStarted(const std::string& sourceLabel) override {
    trace_.add("notify call-started: " + sourceLabel);
  }
  void saved(const std::string& title, const std::string& minutes,
             const std::filesystem::path& file) override {
    // Only the file name is written, so the expected line does not depend on the test's folder.
    trace_.add("notify saved: " + title + " · " + minutes + " · " + file.filename().string());
  }
  void savedToPindrel(const std::string& title,
                      const std::optional<platform::Url>& meetingURL) override {
    // Without an address the line ends after the title, with no separator.
    trace_.add("notify saved-pindrel: " + title + (meetingURL ? " · " + meetingURL->text() : ""));
  }
  void micSilent() override { trace_.add("notify mic-silent"); }
  void removeDelivered(const std::string& identifier) override {
    trace_.add("notify remove " + identifier);
  }

 private:
  Trace& trace_;
};

class FakeReveal final : public model::Reveal {
 public:
  explicit FakeReveal(Trace& trace) : trace_(trace) {}
  void openFolder(const std::filesystem::path& folder) override {
    // `filename()` is empty for a path that ends in a slash, so such a folder would leave no name
    // in the trace.
    trace_.add("reveal folder " + folder.filename().string());
  }
  void showFile(const std::filesystem::path& file) override {
    trace_.add("reveal file " + file.filename().string());
  }

 private:
  Trace& trace_;
};

}  // namespace pindrel::testing
