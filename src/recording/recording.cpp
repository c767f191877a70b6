/*
 * Runs one recording from creation to its saved or deleted end. create() wires the parts: two
 * track writers feed a mixer, the mixer feeds one or two live-file writers, and their numbered
 * pieces go to RecordingPieces, which also holds the upload. start() sets the captures going, and
 * later calls swap the call-sound tap or the captured window while the writers run on. finish()
 * stops the captures and drains the queues on the main thread, then closes files, exports and
 * writes summaries on a task. State is kept to the main thread by convention, except the upload
 * target, which has its own lock, and the atomic skippedLocalCopy_.
 */
#include "recording/recording.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/runtime/check.h"
#include "platform/runtime/localization.h"
#include "platform/runtime/paths.h"
#include "platform/runtime/thread_annotations.h"
#include "recording/audio_mixer.h"
#include "recording/audio_capture.h"
#include "recording/file_name.h"
#include "recording/live_muxer.h"
#include "recording/local_copy.h"
#include "common/log.h"
#include "common/time_format.h"
#include "recording/rebuild.h"
#include "recording/recording_clock.h"
#include "recording/recording_files.h"
#include "recording/recording_pieces.h"
#include "recording/summary.h"
#include "recording/track_writer.h"
#include "recording/window_capture.h"

namespace pindrel::recording {

namespace fs = std::filesystem;

namespace {

using common::wholeSeconds;

}  // namespace

// A running capture counts too, because it may be on a window that is not, or is no longer, the
// meeting's. After "off" the check must not bring back a video the user turned off.
bool recheckActsOn(VideoState::Kind kind) {
  switch (kind) {
    case VideoState::Kind::recording:
    case VideoState::Kind::failed:
    case VideoState::Kind::noWindow:
      return true;
    case VideoState::Kind::off:
    case VideoState::Kind::searching:
    case VideoState::Kind::noPermission:
      return false;
  }
  // Reached only with a value outside the enumeration; the switch has no default, so a compiler
  // can warn when a new kind is left out.
  return false;
}

// The length passed in is the one left after the cut, so the two figures add up to what was
// recorded: 90 s with a 30 s tail reads "Length 60 s (cut 30 s ...". A zero tail adds nothing.
std::string stopLine(const std::string& stopReason, platform::Duration length,
                     platform::Duration trimTail) {
  std::string line = "Recording stopped: " + stopReason + ". Length " + wholeSeconds(length) + " s";
  if (trimTail > platform::Duration(0)) {
    line += " (cut " + wholeSeconds(trimTail) + " s of waiting after the call)";
  }
  return line;
}

platform::Duration keptLength(platform::Duration duration, platform::Duration trimTail) {
  // 90 s with a 30 s tail keeps 60 s. A tail longer than the recording, such as 30 s of 5 s, gives
  // -25 s and is raised to 1 s, so later steps get a positive length.
  return std::max<platform::Duration>(duration - trimTail, std::chrono::seconds(1));
}

platform::Duration localCopyLength(platform::Duration kept, platform::Duration trimTail,
                                   platform::Duration micDelay, platform::Duration mixed) {
  // A cut tail is waiting after the call: nothing the user said is in it.
  if (trimTail > platform::Duration(0)) return kept;
  // With 60 s kept, a 0.3 s delay and 60.2 s mixed, min gives 60.2 s and that is the copy's
  // length. If the mix holds only 59 s, max brings the result back to the kept 60 s.
  return std::max(kept, std::min(kept + micDelay, mixed));
}

// Processes that merely went away are no reason to re-attach: a tap on {5, 7} stays when only {5}
// is left, while {5} becoming {5, 9} re-attaches. An empty new set also keeps the tap, since
// starting with no processes would widen it to all sound.
bool tapNeedsReattach(const std::vector<std::uint32_t>& tapProcesses,
                      const std::vector<std::uint32_t>& now) {
  if (now.empty()) return false;
  if (tapProcesses.empty()) return true;
  std::set<std::uint32_t> old(tapProcesses.begin(), tapProcesses.end());
  return std::any_of(now.begin(), now.end(), [&](std::uint32_t p) { return old.count(p) == 0; });
}

std::string sourceLogName(const common::AudioSource& source) {
  if (source.service) return *source.service;
  if (source.app) return source.app->name;
  return platform::localized("All sounds");
}

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<Recording> Recording::create(RecordingServices& services, Options options) {
  // The constructor is private, so make_shared cannot reach it. The shared_ptr owns the object
  // before build() runs, so when build() throws, the destructor still runs and stops whatever was
  // already made.
  std::shared_ptr<Recording> recording(new Recording(services, options));
  recording->build(options);
  return recording;
}

Recording::Recording(RecordingServices& services, Options& options)
    : services_(services),
      startedAt_(services.runtime.clock().wallNow()),
      clock_(std::make_shared<RecordingClock>(services.runtime.clock())),
      automatic_(options.automatic),
      startReason_(options.reason),
      source_(options.source),
      title_(options.title),
      // A meeting on the service that takes no video switches video off.
      wantVideo_(options.video && (options.upload ? options.upload->first.video : true)),
      keepLocalCopy_(options.keepLocalCopy) {}

// The captures are made before the folder, so a capture that cannot be made throws with nothing
// left on disk. The remaining steps depend on tracks_ and on the parts made above them.
void Recording::build(Options& options) {
  tap_ = services_.makeTap();
  if (!tap_) throw std::runtime_error("The call-sound capture could not be made");
  mic_ = services_.makeMic();
  if (!mic_) throw std::runtime_error("The microphone capture could not be made");
  mixer_ = std::make_shared<AudioMixer>(services_.runtime, services_.log);

  tracks_ = files::createRecordingFolder(baseName(title_, startedAt_));
  callTrack_ = std::make_shared<TrackWriter>(services_.runtime, services_.log, "call",
                                             tracks_ / files::kCallTrack);
  micTrack_ = std::make_shared<TrackWriter>(services_.runtime, services_.log, "mic",
                                            tracks_ / files::kMicTrack);
  mic_->setDeviceUID(options.micUID);

  liveFile_ = tracks_ / files::kLiveFile;
  // The choice is left in the folder as an empty marker file. Finishing decides by this file and
  // not by keepLocalCopy_.
  if (!keepLocalCopy_) files::createEmptyFile(tracks_ / files::kNoLocalCopy);

  std::shared_ptr<UploadLink> upload;
  if (options.upload) {
    upload = services_.makeUpload(options.upload->first, options.upload->second,
                                  tracks_ / files::kUploadFolder);
    platform::MutexLock lock(targetLock_);
    uploadTarget_ = options.upload->first;
  }
  // The spare is a second live file with sound only. It is written only when the main file has
  // video and no upload exists yet, so that a meeting attached later that takes no video can still
  // be sent the sound.
  bool spare = options.spareAudio && wantVideo_ && !options.upload;
  std::optional<fs::path> spareFile;
  if (spare) spareFile = tracks_ / files::kSpareLiveFile;
  pieces_ = std::make_shared<RecordingPieces>(services_.runtime, liveFile_, spareFile, upload);

  // Both writers hold the pieces weakly: a piece that comes after the recording is gone is dropped.
  std::weak_ptr<RecordingPieces> weakPieces = pieces_;
  std::shared_ptr<RecordingClock> clock = clock_;
  // Both live-file writers are built alike; `entry` names the RecordingPieces method that takes
  // their pieces, which keeps main and spare pieces apart. Times come from the shared recording
  // clock.
  auto makeMuxer = [&](bool video, void (RecordingPieces::*entry)(std::int64_t,
                                                                  std::vector<std::uint8_t>)) {
    return std::make_shared<LiveMuxer>(
        services_.runtime, services_.log, video,
        LiveMuxer::Hooks{[weakPieces, entry](int number, std::vector<std::uint8_t> bytes) {
                           if (auto pieces = weakPieces.lock()) {
                             ((*pieces).*entry)(number, std::move(bytes));
                           }
                         },
                         [clock] { return clock->now(); }},
        services_.makeWriter);
  };
  muxer_ = makeMuxer(wantVideo_, &RecordingPieces::gotSegment);
  if (spare) audioMuxer_ = makeMuxer(false, &RecordingPieces::gotAudioSegment);

  std::shared_ptr<LiveMuxer> main = muxer_;
  std::shared_ptr<LiveMuxer> audio = audioMuxer_;
  // Both writers get the same samples at the same index, so the sound sits at the same place in
  // the main file and the spare. The writers are captured by value, not through the recording,
  // which would form an ownership cycle.
  mixer_->onMixed = [main, audio](const std::vector<float>& samples, std::int64_t index) {
    main->appendAudio(samples, index);
    if (audio) audio->appendAudio(samples, index);
  };
  std::shared_ptr<AudioMixer> mixer = mixer_;
  // This closes the chain from track writer to mixer. It is set here, before start() can let any
  // sound in, so no frames pass a track without reaching the mix.
  callTrack_->setOnFrames([mixer](std::vector<float> frames) { mixer->pushCall(std::move(frames)); });
  micTrack_->setOnFrames([mixer](std::vector<float> frames) { mixer->pushMic(std::move(frames)); });
}

// Once finish() has begun, it has stopped the captures itself and its task ends the log capture,
// so nothing is left to do here.
Recording::~Recording() {
  // A recording dropped without finishing still lets go of its devices first. One whose making
  // failed may lack any part.
  if (!finishing_) {
    if (video_) video_->stop();
    if (tap_) tap_->stop();
    if (mic_) mic_->stop();
    if (logCapture_) services_.log.endCapture(*logCapture_);
  }
}

std::optional<fs::path> Recording::audioFile() const {
  if (!pieces_->hasSpare()) return std::nullopt;
  return tracks_ / files::kSpareLiveFile;
}

// Asked of the pieces each time, because attachUpload() can add an upload from a task while the
// recording runs.
std::shared_ptr<UploadLink> Recording::uploader() const { return pieces_->upload(); }

platform::Duration Recording::duration() {
  // Either track may lag or stay empty: with a microphone that failed to start and 120 s of call
  // sound, the result is 120 s, not 0.
  return std::max(callTrack_->seconds(), micTrack_->seconds());
}

platform::Duration Recording::settledDuration() {
  callTrack_->flush();
  micTrack_->flush();
  return duration();
}

bool Recording::discarded() const { return pieces_->isDiscarded(); }

platform::Duration Recording::clockNow() const { return clock_->now(); }

// ---------------------------------------------------------------------------------------------
// Running

void Recording::start() {
  PINDREL_DCHECK(!started_, "a recording starts once");
  started_ = true;
  // Begun before the first line is written, so that "log.txt" opens with the folder and the upload
  // choice.
  logCapture_ = services_.log.beginCapture();
  std::shared_ptr<UploadLink> upload = pieces_->upload();
  log("Recording into " + Log::quoted(tracks_.string()) +
          (upload ? std::string(" · sending to Pindrel as you talk") : platform::localized(" · this Mac only")));
  if (upload) upload->startHeartbeat();
  // The track writers start before the tap and the microphone that feed them, so the first buffers
  // meet writers that already run.
  callTrack_->start();
  micTrack_->start();
  startTap();
  std::shared_ptr<TrackWriter> micTrack = micTrack_;
  // A microphone failure does not end the recording: the reason is kept in micError_ and the call
  // sound goes on alone. startTap() treats a failed tap in the same way.
  try {
    mic_->start([micTrack](platform::PcmBuffer buffer) { micTrack->append(std::move(buffer)); });
    std::string line = "Microphone: " + Log::quoted(mic_->deviceName());
    if (mic_->voiceProcessing()) line += " · echo cancellation on";
    log(line);
  } catch (const std::exception& error) {
    micError_ = error.what();
    log("Microphone capture failed: " + Log::quoted(*micError_));
  }
  if (wantVideo_) {
    findMeetingWindow();
  } else {
    log("Video: off");
  }
}

// Serves the first start, a retry after a failed start, a changed process set and a changed
// source. An empty process list asks the tap for all Mac sound, which is also the fallback while
// the chosen application has no audio processes.
void Recording::startTap() {
  std::vector<std::uint32_t> processes;
  if (source_.app) {
    processes = services_.processObjects(*source_.app);
    if (processes.empty()) {
      log("No audio processes for " + source_.app->name +
              platform::localized(" yet — recording all Mac sound for now"));
    }
  }
  std::shared_ptr<TrackWriter> callTrack = callTrack_;
  if (!tap_->isRunning()) {
    try {
      tap_->start(processes,
                  [callTrack](platform::PcmBuffer buffer) { callTrack->append(std::move(buffer)); });
    } catch (const std::exception& error) {
      tapError_ = error.what();
      log("Call audio capture failed: " + Log::quoted(*tapError_));
      // tapProcesses_ is left as it was. After a failed first start it is empty, so
      // tapNeedsReattach() says yes as soon as the application has audio processes, and the next
      // refresh tries again.
      return;
    }
  } else {
    // A tap that runs keeps the call track going until its successor runs: a failed re-attach
    // leaves it in place (and the next refresh tries again) instead of silence.
    std::unique_ptr<ProcessTap> next = services_.makeTap();
    // The successor's sound goes to the track only once the old tap has stopped delivering, so
    // the two never interleave.
    auto handedOver = std::make_shared<std::atomic<bool>>(false);
    try {
      if (!next) throw std::runtime_error("The call-sound capture could not be made");
      next->start(processes, [callTrack, handedOver](platform::PcmBuffer buffer) {
        // Buffers that arrive before the handover are dropped; the old tap still covers that time.
        // The acquire here pairs with the release below, so a callback that sees true also sees
        // the old tap's stop as done.
        if (handedOver->load(std::memory_order_acquire)) callTrack->append(std::move(buffer));
      });
    } catch (const std::exception& error) {
      tapError_ = error.what();
      log("Call audio capture failed: " + Log::quoted(*tapError_) +
          " — the call audio stays on the capture that runs");
      return;
    }
    tap_->stop();  // returns once no callback of the old tap runs
    handedOver->store(true, std::memory_order_release);
    // The old tap is destroyed here, after its stop. The successor has to be running before this
    // point, or a failure would leave the recording with no tap.
    tap_ = std::move(next);
  }
  // Updated only once a tap runs on these processes, so that refreshTapIfNeeded() compares against
  // what is really being captured.
  tapProcesses_ = processes;
  tapError_.reset();
  if (processes.empty()) {
    log(platform::localized("Call audio: recording all Mac sound (except Pindrel)"));
  } else {
    log("Call audio: recording " + Log::quoted(sourceLogName(source_)) + ", " +
            std::to_string(processes.size()) + " process(es)");
  }
}

void Recording::refreshTapIfNeeded() {
  // A source without an application is recorded as all sound and has no process set to follow.
  // After finish() has begun, a new tap would start a capture that nothing stops.
  if (!source_.app || finishing_) return;
  std::vector<std::uint32_t> now = services_.processObjects(*source_.app);
  if (!tapNeedsReattach(tapProcesses_, now)) return;
  log(source_.app->name + " audio processes changed (" + std::to_string(tapProcesses_.size()) +
          " → " + std::to_string(now.size()) + ") — re-attaching call audio");
  startTap();
}

// The clock stops last here and starts first in resume(), so it is running whenever the writers
// and the window capture are active.
void Recording::pause() {
  callTrack_->pause();
  micTrack_->pause();
  if (video_) video_->pause();
  muxer_->setPaused(true);
  if (audioMuxer_) audioMuxer_->setPaused(true);
  clock_->pause();
  log("Paused");
}

void Recording::resume() {
  // Read before the clock resumes, since afterwards the answer would be false. Resuming a
  // recording that is not paused only restarts the silence measurement below.
  bool wasPaused = clock_->isPaused();
  clock_->resume();
  if (wasPaused) {
    callTrack_->resume();
    micTrack_->resume();
    if (video_) video_->resume();
    muxer_->setPaused(false);
    if (audioMuxer_) audioMuxer_->setPaused(false);
  }
  // The microphone-health check measures silence from now.
  micTrack_->setLastNonZeroAt(services_.runtime.clock().steadyNow());
  log("Resumed");
}

void Recording::changeSource(const common::AudioSource& source) {
  if (source == source_ || finishing_) return;
  log("Source changed by user: " + Log::quoted(sourceLogName(source_)) + " → " +
          Log::quoted(sourceLogName(source)));
  // Set before startTap() and findMeetingWindow(), which both read source_. If the new tap fails,
  // the old one goes on recording although the source has changed.
  source_ = source;
  startTap();
  // A source with no application has no meeting window to look for, so the current video is left
  // as it is.
  if (wantVideo_ && source_.app) findMeetingWindow();
}

void Recording::attachUpload(const common::UploadTarget& target, const std::string& key,
                             AttachCompletion done) {
  std::shared_ptr<Recording> self = shared_from_this();
  // The task holds the recording until its outcome is on the main loop.
  services_.runtime.startTask(
      "attach upload", [self, target, key, done](platform::TaskContext&) mutable {
        Attachment outcome = self->attachOnTask(target, key);
        // Taken before the lambda below moves `self` away. Moving it leaves the task without a
        // reference, so if this is the last one, the recording is destroyed on the main loop.
        platform::MainLoop& main = self->services_.runtime.mainLoop();
        main.post([self = std::move(self), done, outcome = std::move(outcome)]() mutable {
          if (done) done(std::move(outcome));
          self.reset();
        });
      });
}

Recording::Attachment Recording::attachOnTask(const common::UploadTarget& target,
                                              const std::string& key) {
  fs::path uploadDir = tracks_ / files::kUploadFolder;
  std::optional<std::variant<RecordingPieces::Attached, RecordingPieces::Refusal>> result;
  try {
    // The maker runs inside attach(), so an upload is made only if the pieces call for it. An
    // exception thrown while making it ends in the catch below and becomes the attachment's error
    // text.
    result.emplace(pieces_->attach(target.video, [&] {
      std::shared_ptr<UploadLink> upload = services_.makeUpload(target, key, uploadDir);
      // Known before the upload is published, so that finishing names the meeting.
      platform::MutexLock guard(targetLock_);
      uploadTarget_ = target;
      return upload;
    }));
  } catch (const std::exception& error) {
    log("Late meeting " + Log::quoted(target.meetingId) +
        " not attached: " + Log::quoted(error.what()));
    return {nullptr, std::string(error.what())};
  }
  if (auto* refusal = std::get_if<RecordingPieces::Refusal>(&*result)) {
    // A refusal is not an error: the caller gets neither an upload nor a text. Only lost pieces
    // are logged, as the other two are ordinary outcomes of a late request.
    switch (*refusal) {
      case RecordingPieces::Refusal::hasUpload:
      case RecordingPieces::Refusal::discarded:
        break;
      case RecordingPieces::Refusal::noPieces:
        log("Late meeting " + Log::quoted(target.meetingId) +
            platform::localized(" not attached: the recording's pieces are no longer on this Mac"));
        break;
    }
    return {};
  }
  const auto& attached = std::get<RecordingPieces::Attached>(*result);
  if (attached.stream == UploadStream::spare) {
    log("Pindrel plan has no video — sending sound only");
  }
  log("Sending to Pindrel: meeting " + Log::quoted(target.meetingId) + " (created by the app; " +
      std::to_string(attached.recorded) + " pieces already recorded go first)");
  return {attached.upload, std::nullopt};
}

// ---------------------------------------------------------------------------------------------
// Video

void Recording::findMeetingWindow() {
  if (!wantVideo_ || finishing_) return;
  if (services_.screen == nullptr || !services_.screen->captureAllowed()) {
    videoState_ = {VideoState::Kind::noPermission, {}};
    log("Video: no Screen Recording permission — the video stays black, sound is recorded");
    return;
  }
  // A passing state: both branches below replace it, with startVideo() ending in either recording
  // or failed.
  videoState_ = {VideoState::Kind::searching, {}};
  std::vector<CapturableWindow> list = WindowCapture::windows(*services_.screen, services_.ownBundleID);
  if (std::optional<CapturableWindow> found = WindowCapture::meetingWindow(source_, list)) {
    startVideo(*found);
  } else {
    videoState_ = {VideoState::Kind::noWindow, {}};
    log("Video: meeting window not found for " + Log::quoted(sourceLogName(source_)) +
            " — choose a window in the source menu");
  }
}

void Recording::stopCapture() {
  if (!video_) return;
  // stop() returns only once no frame callback of this capture runs or can still run, so every
  // picture it handed on is queued on the writer before anything the caller queues next.
  video_->stop();
  video_.reset();
}

void Recording::startVideo(const CapturableWindow& window) {
  // Only the newest capture runs: the one before goes first.
  stopCapture();
  std::shared_ptr<RecordingClock> clock = clock_;
  std::shared_ptr<LiveMuxer> muxer = muxer_;
  // The callbacks hold only the clock and the main writer. Pictures are stamped with the recording
  // clock, which leaves out pauses, so they line up with the sound. The sound-only spare gets
  // none.
  auto capture = std::make_unique<WindowCapture>(
      *services_.screen, services_.runtime, services_.log, window.window,
      [clock] { return std::chrono::duration<double>(clock->now()); },
      [muxer](platform::media::Picture picture, WindowCapture::Seconds at) {
        muxer->appendFrame(std::move(picture), at);
      });
  try {
    capture->start(window.screenWindow);
  } catch (const std::exception& error) {
    // video_ is already empty here and the failed capture goes with its unique_ptr. Since
    // recheckActsOn() accepts the failed state, the periodic check may try again.
    videoState_ = {VideoState::Kind::failed, error.what()};
    log("Video failed to start: " + Log::quoted(error.what()));
    return;
  }
  // A window can be chosen during a pause. pause() reached only the capture before this one, so
  // the new one has to be paused here.
  if (clock_->isPaused()) capture->pause();
  video_ = std::move(capture);
  videoState_ = {VideoState::Kind::recording, window.window.label()};
}

void Recording::stopVideo() {
  if (finishing_) return;
  stopCapture();
  // The off state keeps recheckMeetingWindow() from starting the video again; choosing a window or
  // changing to another application's source still can.
  videoState_ = {VideoState::Kind::off, {}};
  log("Video: turned off by user (the rest of the video is black)");
  // Queued after every picture of the stopped capture, so none of them can come back.
  muxer_->dropHeldPicture();
}

void Recording::chooseWindow(std::uint32_t windowID) {
  if (!wantVideo_ || finishing_ || services_.screen == nullptr) return;
  // The list is read afresh, because the window may have closed since the user was shown it.
  std::vector<CapturableWindow> list = WindowCapture::windows(*services_.screen, services_.ownBundleID);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const CapturableWindow& w) { return w.window.id == windowID; });
  if (it == list.end()) {
    log("Video: window " + std::to_string(windowID) + " is gone");
    return;
  }
  log("Video: user chose window “" + Log::quoted(it->window.label()) + "”");
  // From now on the periodic check returns early, so it cannot replace the user's window with one
  // it finds itself.
  userChoseWindow_ = true;
  startVideo(*it);
}

void Recording::recheckMeetingWindow() {
  if (!wantVideo_ || userChoseWindow_ || finishing_ || services_.screen == nullptr) return;
  if (!services_.screen->captureAllowed() || !recheckActsOn(videoState_.kind)) return;
  std::vector<CapturableWindow> list = WindowCapture::windows(*services_.screen, services_.ownBundleID);
  const std::optional<common::CallApp>& app = source_.app;
  // The present window stays as long as it is still listed with a meeting title, even if another
  // one matches too. Only when it has closed or changed its title does the search below look for a
  // successor.
  if (video_) {
    std::uint32_t current = video_->window().id;
    for (const CapturableWindow& w : list) {
      if (w.window.id == current && WindowCapture::isMeetingTitle(w.window.title, app)) return;
    }
  }
  auto match = std::find_if(list.begin(), list.end(), [&](const CapturableWindow& w) {
    // With an application chosen, only its own windows count, so a similar title elsewhere is
    // passed over. Without one, the title alone decides.
    if (app && !app->owns(w.window.bundleID)) return false;
    return WindowCapture::isMeetingTitle(w.window.title, app);
  });
  // With no better window to offer, a capture that runs is left running.
  if (match == list.end()) return;
  if (video_ && video_->window().id == match->window.id) return;
  log("Video: switching to the meeting window “" + Log::quoted(match->window.label()) + "”");
  startVideo(*match);
}

// ---------------------------------------------------------------------------------------------
// Finishing

double Recording::freeGB() {
  struct statvfs fs{};
  if (::statvfs(platform::paths::home().c_str(), &fs) != 0) return 0;
  // f_bavail counts the blocks open to ordinary users, in units of f_frsize, and a gigabyte here
  // is 10^9 bytes: 50,000,000 blocks of 4096 bytes give 204.8. Converting to double first avoids
  // integer overflow.
  return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1e9;
}

void Recording::finish(const std::string& stopReason, bool keep, platform::Duration trimTail,
                       Completion completion) {
  if (finishing_) {
    // A second finishing would export, summarise and delete a second time.
    log("Recording already finishing — stop ignored: " + stopReason);
    return;
  }
  // Set before anything is stopped, so that later calls to change the source, tap or window return
  // at once. The captures stop before the tracks close, so no buffer comes to a closed writer.
  finishing_ = true;
  tap_->stop();
  mic_->stop();
  callTrack_->close();
  micTrack_->close();
  // Read once the writers have taken every buffer handed in before the stop: sound still queued
  // then (seconds of it on a loaded machine) is in the live file, so it belongs to the
  // recording's length. The local copy keeps the microphone's delay in the mix after that.
  platform::Duration recorded = duration();
  // Flushed only after both tracks have closed, because they feed the mixer until then. The result
  // is the length of the whole mixed stream and caps the local copy.
  platform::Duration mixed = mixer_->flush();
  platform::Duration length = keptLength(recorded, trimTail);
  log(stopLine(stopReason, length, trimTail));
  platform::Duration copyLength = localCopyLength(length, trimTail, mixer_->micDelay(), mixed);
  // The capture is stopped here, on the main thread, so none outlives the recording.
  stopCapture();
  finishInBackground(stopReason, keep, length, copyLength, std::move(completion));
}

// Values that setTitle(), setLanguage() or changeSource() could alter on the main thread while the
// task is still reading them.
struct Recording::FinishSnapshot {
  std::string title;
  std::optional<std::string> language;
  common::AudioSource source;
  std::string microphone;
};

void Recording::finishInBackground(std::string stopReason, bool keep, platform::Duration length,
                                   platform::Duration copyLength, Completion completion) {
  // What the model may still change on the main thread is read now.
  auto snapshot =
      std::make_shared<FinishSnapshot>(FinishSnapshot{title_, language_, source_, mic_->deviceName()});
  std::shared_ptr<Recording> self = shared_from_this();
  // The task holds the recording until it ends.
  services_.runtime.startTask(
      "finish recording",
      [self, snapshot, stopReason, keep, length, copyLength,
       completion](platform::TaskContext&) mutable {
        std::optional<fs::path> saved =
            self->finishOnTask(*snapshot, stopReason, keep, length, copyLength);
        // The recording goes with the completion, so that it is released on the main thread,
        // where its captures belong.
        platform::MainLoop& main = self->services_.runtime.mainLoop();
        main.post([self = std::move(self), completion, saved]() mutable {
          if (completion) completion(saved);
          self.reset();
        });
      });
}

std::optional<fs::path> Recording::finishOnTask(const FinishSnapshot& snapshot,
                                                const std::string& stopReason, bool keep,
                                                platform::Duration length,
                                                platform::Duration copyLength) {
  // The writers hand out their last pieces before finish() returns.
  muxer_->finish();
  if (audioMuxer_) {
    audioMuxer_->finish();
    pieces_->closeSpare();
  }
  // Each stream is closed only after its writer has finished, as pieces may still arrive until
  // then.
  pieces_->closeMain();

  std::error_code ec;
  if (!keep) {
    // Marked first, so that no late upload can attach while the folder goes. The upload is
    // discarded before the removal because its own folder lies inside.
    std::shared_ptr<UploadLink> upload = pieces_->markDiscarded();
    if (upload) upload->discard();
    // Ends the capture without using its lines, as there will be no "log.txt" to hold them.
    if (logCapture_) services_.log.endCapture(*logCapture_);
    Rebuilder::removeFolderUnlessRebuilding(tracks_);
    log("Recording deleted");
    return std::nullopt;
  }

  std::shared_ptr<UploadLink> upload = pieces_->markFinished();
  bool marker = files::nameTaken(tracks_ / files::kNoLocalCopy);
  // The copy is skipped only when an upload has the recording. With the marker but no upload, the
  // local copy would be the only one, so it is made after all and the marker is removed.
  bool skipped = marker && upload;
  if (marker && !upload) fs::remove(tracks_ / files::kNoLocalCopy, ec);
  if (upload) upload->finishRecording();
  skippedLocalCopy_ = skipped;

  std::string base = baseName(snapshot.title, startedAt_);
  // Follows the wish for video, not whether a window was ever captured: a recording whose video
  // stayed black is still saved as mp4.
  platform::ExportKind kind = wantVideo_ ? platform::ExportKind::mp4 : platform::ExportKind::m4a;
  std::optional<fs::path> saved;
  if (skipped) {
    log(platform::localized("Keep a copy on this Mac is off — no file in Pindrel Recordings; pieces stay until "
                            "Pindrel has the whole recording"));
  } else {
    LocalCopyResult copy = exportLocalCopy(services_.exporter, liveFile_, base, kind, copyLength);
    saved = copy.saved;
    if (!saved) log("Local copy export failed: " + Log::quoted(copy.error));
    // From here "live.mp4" is moved or deleted: a late upload can no longer read it.
    pieces_->releaseMain();
    if (!saved) {
      // When the export fails, the live file itself becomes the local copy. It is moved as it
      // stands, so copyLength is not applied and a cut tail remains in it.
      saved = moveIntoPlace(liveFile_, base, extensionFor(kind));
    } else {
      fs::remove(liveFile_, ec);
    }
    if (saved) {
      log(platform::localized("Saved on this Mac: ") + Log::quoted(saved->string()));
    } else {
      log("Could not build the file — pieces are in " + Log::quoted(tracks_.string()));
    }
  }

  FinishSummary summary;
  // The application field gets a fixed English text for "no application", while the source field
  // further down gets the localized one and prefers the service's name.
  summary.app = snapshot.source.app ? snapshot.source.app->name : "All sounds";
  summary.endedAt = services_.runtime.clock().wallNow();
  if (saved) summary.localCopyName = saved->filename().string();
  summary.language = snapshot.language;
  summary.microphone = snapshot.microphone;
  if (upload) {
    if (std::optional<common::UploadTarget> target = currentTarget()) {
      summary.pindrel = {{target->meetingId, target->server}};
    }
  }
  // Whole seconds with the fraction dropped, as in the stop line: 61.9 s is written as 61.
  summary.seconds = std::chrono::floor<std::chrono::seconds>(length).count();
  summary.source = snapshot.source.service ? *snapshot.source.service
                   : snapshot.source.app   ? snapshot.source.app->name
                                           : platform::localized("All sounds");
  summary.startedAt = startedAt_;
  summary.startedAutomatically = automatic_;
  summary.startReason = startReason_;
  summary.stopReason = stopReason;
  summary.title = snapshot.title;
  summary.video = wantVideo_;
  files::writeSummaryFile(services_.log, tracks_ / files::kInfo,
                          summaryText(finishSummaryJson(summary)));

  // Ended as late as possible, so that "log.txt" also holds the lines about the export and the
  // saved file. A recording finished without start() has no capture and writes an empty text.
  std::string lines = logCapture_ ? services_.log.endCapture(*logCapture_) : std::string();
  files::writeSummaryFile(services_.log, tracks_ / files::kLog, lines);

  // Covers an upload that has already ended by now; one still under way matches neither state and
  // is not reported here. It comes after both summary files, so the callback gets a folder that is
  // complete.
  if (skipped && services_.afterUpload) {
    UploadState state = upload->state();
    if (state.is(UploadState::Kind::done)) services_.afterUpload(tracks_, true);
    if (state.is(UploadState::Kind::failed)) services_.afterUpload(tracks_, false);
  }
  return saved;
}

std::optional<common::UploadTarget> Recording::currentTarget() const {
  // Returns a copy made under the lock, because attachOnTask() may set the target on a task while
  // another thread reads it.
  platform::MutexLock guard(targetLock_);
  return uploadTarget_;
}

}  // namespace pindrel::recording
