#include "recording/recording.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/runtime/check.h"
#include "platform/runtime/localization.h"
#include "platform/runtime/paths.h"
#include "recording/audio_mixer.h"
#include "recording/audio_capture.h"
#include "recording/file_name.h"
#include "recording/live_muxer.h"
#include "recording/local_copy.h"
#include "common/log.h"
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

void logLine(const std::string& line) { Log::shared().write(line); }

std::string wholeSeconds(double seconds) {
  return std::to_string(static_cast<std::int64_t>(std::floor(std::max(seconds, 0.0))));
}

}  // namespace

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
  return false;
}

std::string stopLine(const std::string& stopReason, double lengthSeconds, double trimTail) {
  std::string line = "Recording stopped: " + stopReason + ". Length " + wholeSeconds(lengthSeconds) + " s";
  if (trimTail > 0) line += " (cut " + wholeSeconds(trimTail) + " s of waiting after the call)";
  return line;
}

double keptLength(double duration, double trimTail) { return std::max(duration - trimTail, 1.0); }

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

void Recording::build(Options& options) {
  tap_ = services_.makeTap();
  mic_ = services_.makeMic();
  mixer_ = std::make_shared<AudioMixer>(services_.runtime);

  tracks_ = files::createRecordingFolder(baseName(title_, startedAt_));
  callTrack_ = std::make_shared<TrackWriter>(services_.runtime, "call", tracks_ / files::kCallTrack);
  micTrack_ = std::make_shared<TrackWriter>(services_.runtime, "mic", tracks_ / files::kMicTrack);
  mic_->setDeviceUID(options.micUID);

  liveFile_ = tracks_ / files::kLiveFile;
  if (!keepLocalCopy_) files::createEmptyFile(tracks_ / files::kNoLocalCopy);

  std::shared_ptr<UploadLink> upload;
  if (options.upload) {
    upload = services_.makeUpload(options.upload->first, options.upload->second,
                                  tracks_ / files::kUploadFolder);
    uploadTarget_ = options.upload->first;
  }
  bool spare = options.spareAudio && wantVideo_ && !options.upload;
  std::optional<fs::path> spareFile;
  if (spare) spareFile = tracks_ / files::kSpareLiveFile;
  pieces_ = std::make_shared<RecordingPieces>(liveFile_, spareFile, upload);

  // Both writers hold the pieces weakly: a piece that comes after the recording is gone is dropped.
  std::weak_ptr<RecordingPieces> weakPieces = pieces_;
  std::shared_ptr<RecordingClock> clock = clock_;
  auto makeMuxer = [&](bool video, void (RecordingPieces::*entry)(std::int64_t,
                                                                  std::span<const std::uint8_t>)) {
    return std::make_shared<LiveMuxer>(
        services_.runtime, video,
        LiveMuxer::Hooks{[weakPieces, entry](int number, std::vector<std::uint8_t> bytes) {
                           if (auto pieces = weakPieces.lock()) ((*pieces).*entry)(number, bytes);
                         },
                         [clock] { return std::chrono::duration<double>(clock->now()).count(); }},
        services_.makeWriter);
  };
  muxer_ = makeMuxer(wantVideo_, &RecordingPieces::gotSegment);
  if (spare) audioMuxer_ = makeMuxer(false, &RecordingPieces::gotAudioSegment);

  std::shared_ptr<LiveMuxer> main = muxer_;
  std::shared_ptr<LiveMuxer> audio = audioMuxer_;
  mixer_->onMixed = [main, audio](const std::vector<float>& samples, std::int64_t index) {
    main->appendAudio(samples, index);
    if (audio) audio->appendAudio(samples, index);
  };
  std::shared_ptr<AudioMixer> mixer = mixer_;
  callTrack_->setOnFrames([mixer](std::vector<float> frames) { mixer->pushCall(std::move(frames)); });
  micTrack_->setOnFrames([mixer](std::vector<float> frames) { mixer->pushMic(std::move(frames)); });
}

Recording::~Recording() {
  // A recording dropped without finishing still lets go of its devices first.
  if (!finishing_) {
    if (video_) video_->stop();
    tap_->stop();
    mic_->stop();
    if (logCapture_) Log::shared().endCapture(*logCapture_);
  }
}

std::optional<fs::path> Recording::audioFile() const {
  if (!pieces_->hasSpare()) return std::nullopt;
  return tracks_ / files::kSpareLiveFile;
}

std::shared_ptr<UploadLink> Recording::uploader() const { return pieces_->upload(); }

double Recording::duration() { return std::max(callTrack_->seconds(), micTrack_->seconds()); }

platform::Duration Recording::clockNow() const { return clock_->now(); }

// ---------------------------------------------------------------------------------------------
// Running

void Recording::start() {
  PINDREL_DCHECK(!started_, "a recording starts once");
  started_ = true;
  logCapture_ = Log::shared().beginCapture();
  std::shared_ptr<UploadLink> upload = pieces_->upload();
  logLine("Recording into " + Log::quoted(tracks_.string()) +
          (upload ? " · sending to Pindrel as you talk" : " · this Mac only"));
  if (upload) upload->startHeartbeat();
  callTrack_->start();
  micTrack_->start();
  startTap();
  std::shared_ptr<TrackWriter> micTrack = micTrack_;
  try {
    mic_->start([micTrack](platform::PcmBuffer buffer) { micTrack->append(std::move(buffer)); });
    std::string line = "Microphone: " + Log::quoted(mic_->deviceName());
    if (mic_->voiceProcessing()) line += " · echo cancellation on";
    logLine(line);
  } catch (const std::exception& error) {
    micError_ = error.what();
    logLine("Microphone capture failed: " + Log::quoted(*micError_));
  }
  if (wantVideo_) {
    findMeetingWindow();
  } else {
    logLine("Video: off");
  }
}

void Recording::startTap() {
  std::vector<std::uint32_t> processes;
  if (source_.app) {
    processes = services_.processObjects(*source_.app);
    if (processes.empty()) {
      logLine("No audio processes for " + source_.app->name +
              " yet — recording all Mac sound for now");
    }
  }
  std::shared_ptr<TrackWriter> callTrack = callTrack_;
  try {
    tap_->start(processes,
                [callTrack](platform::PcmBuffer buffer) { callTrack->append(std::move(buffer)); });
  } catch (const std::exception& error) {
    tapError_ = error.what();
    logLine("Call audio capture failed: " + Log::quoted(*tapError_));
    return;
  }
  tapProcesses_ = processes;
  tapError_.reset();
  if (processes.empty()) {
    logLine("Call audio: recording all Mac sound (except Pindrel)");
  } else {
    logLine("Call audio: recording " + Log::quoted(sourceLogName(source_)) + ", " +
            std::to_string(processes.size()) + " process(es)");
  }
}

void Recording::refreshTapIfNeeded() {
  if (!source_.app || finishing_) return;
  std::vector<std::uint32_t> now = services_.processObjects(*source_.app);
  if (!tapNeedsReattach(tapProcesses_, now)) return;
  logLine(source_.app->name + " audio processes changed (" + std::to_string(tapProcesses_.size()) +
          " → " + std::to_string(now.size()) + ") — re-attaching call audio");
  startTap();
}

void Recording::pause() {
  callTrack_->pause();
  micTrack_->pause();
  if (video_) video_->pause();
  muxer_->setPaused(true);
  if (audioMuxer_) audioMuxer_->setPaused(true);
  clock_->pause();
  logLine("Paused");
}

void Recording::resume() {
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
  logLine("Resumed");
}

void Recording::changeSource(const common::AudioSource& source) {
  if (source == source_ || finishing_) return;
  logLine("Source changed by user: " + Log::quoted(sourceLogName(source_)) + " → " +
          Log::quoted(sourceLogName(source)));
  source_ = source;
  startTap();
  if (wantVideo_ && source_.app) findMeetingWindow();
}

std::shared_ptr<UploadLink> Recording::attachUpload(const common::UploadTarget& target,
                                                    const std::string& key) {
  fs::path uploadDir = tracks_ / files::kUploadFolder;
  auto result = pieces_->attach(target.video, [&] {
    return services_.makeUpload(target, key, uploadDir);
  });
  if (auto* refusal = std::get_if<RecordingPieces::Refusal>(&result)) {
    switch (*refusal) {
      case RecordingPieces::Refusal::hasUpload:
      case RecordingPieces::Refusal::discarded:
        break;
      case RecordingPieces::Refusal::noPieces:
        logLine("Late meeting " + Log::quoted(target.meetingId) +
                " not attached: the recording's pieces are no longer on this Mac");
        break;
    }
    return nullptr;
  }
  const auto& attached = std::get<RecordingPieces::Attached>(result);
  {
    std::lock_guard guard(targetLock_);
    uploadTarget_ = target;
  }
  if (attached.stream == UploadStream::spare) {
    logLine("Pindrel plan has no video — sending sound only");
  }
  logLine("Sending to Pindrel: meeting " + Log::quoted(target.meetingId) + " (created by the app; " +
          std::to_string(attached.recorded) + " pieces already recorded go first)");
  if (attached.finished) {
    attached.upload->finishRecording();
  } else {
    attached.upload->startHeartbeat();
  }
  return attached.upload;
}

// ---------------------------------------------------------------------------------------------
// Video

void Recording::findMeetingWindow() {
  if (!wantVideo_ || finishing_) return;
  if (services_.screen == nullptr || !services_.screen->captureAllowed()) {
    videoState_ = {VideoState::Kind::noPermission, {}};
    logLine("Video: no Screen Recording permission — the video stays black, sound is recorded");
    return;
  }
  videoState_ = {VideoState::Kind::searching, {}};
  std::vector<CapturableWindow> list = WindowCapture::windows(*services_.screen, services_.ownBundleID);
  if (std::optional<CapturableWindow> found = WindowCapture::meetingWindow(source_, list)) {
    startVideo(*found);
  } else {
    videoState_ = {VideoState::Kind::noWindow, {}};
    logLine("Video: meeting window not found for " + Log::quoted(sourceLogName(source_)) +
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
  auto capture = std::make_unique<WindowCapture>(
      *services_.screen, services_.runtime, window.window,
      [clock] { return std::chrono::duration<double>(clock->now()); },
      [muxer](platform::media::Picture picture, WindowCapture::Seconds at) {
        muxer->appendFrame(std::move(picture), at.count());
      });
  try {
    capture->start(window.screenWindow);
  } catch (const std::exception& error) {
    videoState_ = {VideoState::Kind::failed, error.what()};
    logLine("Video failed to start: " + Log::quoted(error.what()));
    return;
  }
  if (clock_->isPaused()) capture->pause();
  video_ = std::move(capture);
  videoState_ = {VideoState::Kind::recording, window.window.label()};
}

void Recording::stopVideo() {
  if (finishing_) return;
  stopCapture();
  videoState_ = {VideoState::Kind::off, {}};
  logLine("Video: turned off by user (the rest of the video is black)");
  // Queued after every picture of the stopped capture, so none of them can come back.
  muxer_->dropHeldPicture();
}

void Recording::chooseWindow(std::uint32_t windowID) {
  if (!wantVideo_ || finishing_ || services_.screen == nullptr) return;
  std::vector<CapturableWindow> list = WindowCapture::windows(*services_.screen, services_.ownBundleID);
  auto it = std::find_if(list.begin(), list.end(),
                         [&](const CapturableWindow& w) { return w.window.id == windowID; });
  if (it == list.end()) {
    logLine("Video: window " + std::to_string(windowID) + " is gone");
    return;
  }
  logLine("Video: user chose window “" + Log::quoted(it->window.label()) + "”");
  userChoseWindow_ = true;
  startVideo(*it);
}

void Recording::recheckMeetingWindow() {
  if (!wantVideo_ || userChoseWindow_ || finishing_ || services_.screen == nullptr) return;
  if (!services_.screen->captureAllowed() || !recheckActsOn(videoState_.kind)) return;
  std::vector<CapturableWindow> list = WindowCapture::windows(*services_.screen, services_.ownBundleID);
  const std::optional<common::CallApp>& app = source_.app;
  if (video_) {
    std::uint32_t current = video_->window().id;
    for (const CapturableWindow& w : list) {
      if (w.window.id == current && WindowCapture::isMeetingTitle(w.window.title, app)) return;
    }
  }
  auto match = std::find_if(list.begin(), list.end(), [&](const CapturableWindow& w) {
    if (app && !app->owns(w.window.bundleID)) return false;
    return WindowCapture::isMeetingTitle(w.window.title, app);
  });
  if (match == list.end()) return;
  if (video_ && video_->window().id == match->window.id) return;
  logLine("Video: switching to the meeting window “" + Log::quoted(match->window.label()) + "”");
  startVideo(*match);
}

// ---------------------------------------------------------------------------------------------
// Finishing

double Recording::freeGB() {
  struct statvfs fs{};
  if (::statvfs(platform::paths::home().c_str(), &fs) != 0) return 0;
  return static_cast<double>(fs.f_bavail) * static_cast<double>(fs.f_frsize) / 1e9;
}

void Recording::finish(const std::string& stopReason, bool keep, double trimTail,
                       Completion completion) {
  PINDREL_DCHECK(!finishing_, "a recording finishes once");
  finishing_ = true;
  tap_->stop();
  mic_->stop();
  double recorded = duration();
  callTrack_->close();
  micTrack_->close();
  mixer_->flush();
  double length = keptLength(recorded, trimTail);
  logLine(stopLine(stopReason, length, trimTail));
  // The capture is stopped here, on the main thread, so none outlives the recording.
  stopCapture();
  finishInBackground(stopReason, keep, length, std::move(completion));
}

struct Recording::FinishSnapshot {
  std::string title;
  std::optional<std::string> language;
  common::AudioSource source;
  std::string microphone;
};

void Recording::finishInBackground(std::string stopReason, bool keep, double length,
                                   Completion completion) {
  // What the model may still change on the main thread is read now.
  auto snapshot =
      std::make_shared<FinishSnapshot>(FinishSnapshot{title_, language_, source_, mic_->deviceName()});
  std::shared_ptr<Recording> self = shared_from_this();
  // The task holds the recording until it ends.
  services_.runtime.startTask(
      "finish recording",
      [self, snapshot, stopReason, keep, length, completion](platform::TaskContext&) mutable {
        std::optional<fs::path> saved = self->finishOnTask(*snapshot, stopReason, keep, length);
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
                                                double length) {
  // The writers hand out their last pieces before finish() returns.
  muxer_->finish();
  if (audioMuxer_) {
    audioMuxer_->finish();
    pieces_->closeSpare();
  }
  pieces_->closeMain();

  std::error_code ec;
  if (!keep) {
    std::shared_ptr<UploadLink> upload = pieces_->markDiscarded();
    if (upload) upload->discard();
    if (logCapture_) Log::shared().endCapture(*logCapture_);
    Rebuilder::removeFolderUnlessRebuilding(tracks_);
    logLine("Recording deleted");
    return std::nullopt;
  }

  std::shared_ptr<UploadLink> upload = pieces_->markFinished();
  bool marker = files::nameTaken(tracks_ / files::kNoLocalCopy);
  bool skipped = marker && upload;
  if (marker && !upload) fs::remove(tracks_ / files::kNoLocalCopy, ec);
  if (upload) upload->finishRecording();
  skippedLocalCopy_ = skipped;

  std::string base = baseName(snapshot.title, startedAt_);
  platform::ExportKind kind = wantVideo_ ? platform::ExportKind::mp4 : platform::ExportKind::m4a;
  std::optional<fs::path> saved;
  if (skipped) {
    logLine("Keep a copy on this Mac is off — no file in Pindrel Recordings; pieces stay until "
            "Pindrel has the whole recording");
  } else {
    auto span = std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(length));
    LocalCopyResult copy = exportLocalCopy(services_.exporter, liveFile_, base, kind, span);
    saved = copy.saved;
    if (!saved) logLine("Local copy export failed: " + Log::quoted(copy.error));
    // From here "live.mp4" is moved or deleted: a late upload can no longer read it.
    pieces_->releaseMain();
    if (!saved) {
      saved = moveIntoPlace(liveFile_, base, extensionFor(kind));
    } else {
      fs::remove(liveFile_, ec);
    }
    if (saved) {
      logLine("Saved on this Mac: " + Log::quoted(saved->string()));
    } else {
      logLine("Could not build the file — pieces are in " + Log::quoted(tracks_.string()));
    }
  }

  FinishSummary summary;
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
  summary.seconds = static_cast<std::int64_t>(std::floor(length));
  summary.source = snapshot.source.service ? *snapshot.source.service
                   : snapshot.source.app   ? snapshot.source.app->name
                                           : platform::localized("All sounds");
  summary.startedAt = startedAt_;
  summary.startedAutomatically = automatic_;
  summary.startReason = startReason_;
  summary.stopReason = stopReason;
  summary.title = snapshot.title;
  summary.video = wantVideo_;
  files::writeFileAtomically(tracks_ / files::kInfo, summaryText(finishSummaryJson(summary)));

  std::string lines = logCapture_ ? Log::shared().endCapture(*logCapture_) : std::string();
  files::writeFileAtomically(tracks_ / files::kLog, lines);

  if (skipped && services_.afterUpload) {
    UploadState state = upload->state();
    if (state.is(UploadState::Kind::done)) services_.afterUpload(tracks_, true);
    if (state.is(UploadState::Kind::failed)) services_.afterUpload(tracks_, false);
  }
  return saved;
}

std::optional<common::UploadTarget> Recording::currentTarget() const {
  std::lock_guard guard(targetLock_);
  return uploadTarget_;
}

}  // namespace pindrel::recording
