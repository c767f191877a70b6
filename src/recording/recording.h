#pragma once
// One recording from its creation until it is finished: its folder and files, the pipeline
// (captures → track writers → mixer → live-file writers → pieces on disk and to the upload),
// pause and resume, change of source, a late upload, the meeting window's video, and finishing.
//
// Pipeline, all sound mono 32-bit float at 48 kHz:
//   microphone capture → micTrack ("mic.m4a") → mixer microphone input
//   call-sound tap     → callTrack ("call.m4a") → mixer call input
//   mixer → each block at its first-sample index → main live-file writer (and the spare)
//   window capture → pictures at the recording clock → main live-file writer
//   writers → numbered pieces → "live.mp4" / "live-audio.mp4" → the upload
//
// Ownership: the recording owns its parts; callbacks handed to a part hold only the part they
// feed (or the recording weakly), so the pipeline never keeps a recording alive. The upload is
// shared with whoever else holds it.
//
// Threading: create, start, pause, resume, changeSource, refreshTapIfNeeded, attachUpload, the
// video operations and finish on the main thread. Pieces arrive on the writers' threads. The
// read accessors say where they may be called from.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/call_app.h"
#include "common/log.h"
#include "common/upload_target.h"
#include "platform/runtime/dispatch.h"
#include "platform/media/media.h"
#include "platform/media/media_export.h"
#include "platform/screen/screen.h"
#include "platform/runtime/thread_annotations.h"
#include "common/upload_link.h"

namespace pindrel::recording {

class AudioMixer;
class LiveMuxer;
class MicCapture;
class ProcessTap;
class RecordingClock;
class RecordingPieces;
class TrackWriter;
class WindowCapture;
struct MeetingWindow;
struct CapturableWindow;

// What a recording uses of the world around it. Everything referenced must outlive the
// recordings made with it (the finishing work included).
struct RecordingServices {
  platform::Runtime& runtime;
  // The application's log; a recording also keeps the lines of its own span in "log.txt".
  Log& log;
  platform::MediaExporter& exporter;
  // The captures, made anew for each recording.
  std::function<std::unique_ptr<ProcessTap>()> makeTap;
  std::function<std::unique_ptr<MicCapture>()> makeMic;
  // The audio-process objects of one application now.
  std::function<std::vector<std::uint32_t>(const common::CallApp&)> processObjects;
  // The live-file writers' media writer.
  platform::media::SegmentWriterFactory makeWriter = platform::media::makeSegmentWriter;
  // The screen, for the meeting window's video; none: no video can be captured.
  platform::ScreenCapture* screen = nullptr;
  // This application's own identity, whose windows are never recorded.
  std::optional<std::string> ownBundleID;
  // Makes the upload of a recording in its upload folder; throws when it cannot.
  std::function<std::shared_ptr<UploadLink>(const common::UploadTarget& target,
                                            const std::string& key,
                                            const std::filesystem::path& uploadDir)>
      makeUpload;
  // The end of an upload of a recording kept without a local copy (the rebuilder's afterUpload).
  std::function<void(const std::filesystem::path& tracksDir, bool success)> afterUpload;
};

// The state of the window video.
struct VideoState {
  enum class Kind {
    recording,     // `text` is the window's label
    failed,        // `text` is why the capture did not start
    off,           // no video is captured (none wanted, or turned off)
    searching,     // the window list is being read
    noWindow,      // no meeting window found; the user may choose one
    noPermission,  // screen capture is not allowed; the video stays black
  };
  Kind kind = Kind::off;
  std::string text;

  friend bool operator==(const VideoState&, const VideoState&) = default;
};

// Whether the periodic window check acts in this state.
bool recheckActsOn(VideoState::Kind kind);

// "Recording stopped: <reason>. Length <L> s", with " (cut <T> s of waiting after the call)" when
// a tail was cut. Whole seconds, fraction dropped.
std::string stopLine(const std::string& stopReason, platform::Duration length,
                     platform::Duration trimTail);

// The recording's length once the waiting tail is cut: never below 1 s.
platform::Duration keptLength(platform::Duration duration, platform::Duration trimTail);

// How much of the live file the local copy keeps: the kept length and, when no tail is cut, the
// `micDelay` the microphone runs late in the mix, where its last words lie; never past the end
// of the `mixed` stream, never below the kept length.
platform::Duration localCopyLength(platform::Duration kept, platform::Duration trimTail,
                                   platform::Duration micDelay, platform::Duration mixed);

// Whether the tap re-attaches to `now` given the processes it runs on: only for a non-empty set
// that holds a new process, or when the tap runs on all sound.
bool tapNeedsReattach(const std::vector<std::uint32_t>& tapProcesses,
                      const std::vector<std::uint32_t>& now);

// The source's name in log lines: its service, else its application, else "All sounds" as shown.
std::string sourceLogName(const common::AudioSource& source);

class Recording : public std::enable_shared_from_this<Recording> {
 public:
  struct Options {
    common::AudioSource source;
    std::string title;
    bool automatic = false;  // began from a detected call
    std::string reason;      // why it began
    std::optional<std::string> micUID;
    bool video = false;  // the user's video setting
    std::optional<std::pair<common::UploadTarget, std::string>> upload;  // target and key
    bool spareAudio = false;
    bool keepLocalCopy = true;
  };
  using Completion = std::function<void(std::optional<std::filesystem::path> saved)>;
  // What a late attachment came to: the new upload; or none, with `error` when the upload could
  // not be made, without it when the recording has one already, was deleted, or no longer holds
  // its pieces on this computer.
  struct Attachment {
    std::shared_ptr<UploadLink> upload;
    std::optional<std::string> error;
  };
  using AttachCompletion = std::function<void(Attachment)>;

  // Main thread. Creates the folder, files and pipeline; captures nothing yet. Throws when the
  // folder, a track writer, the upload or a live-file writer cannot be made; what was made on
  // disk stays.
  static std::shared_ptr<Recording> create(RecordingServices& services, Options options);
  ~Recording();
  Recording(const Recording&) = delete;
  Recording& operator=(const Recording&) = delete;

  // Main thread.
  void start();
  void pause();
  void resume();
  void changeSource(const common::AudioSource& source);
  void refreshTapIfNeeded();
  // Main thread; returns at once. Makes the upload on a task (storing its key may wait on the
  // user) and hands it the pieces already recorded, then the later ones, while the writers go on
  // undisturbed. `done` runs on the main loop with the outcome.
  void attachUpload(const common::UploadTarget& target, const std::string& key,
                    AttachCompletion done);

  // Main thread: the meeting window's video.
  void findMeetingWindow();
  void stopVideo();
  void chooseWindow(std::uint32_t windowID);
  void recheckMeetingWindow();

  // Main thread, once. Stops the captures and drains every queued sample into the files, then
  // on a task: finishes the live files and either deletes the recording (keep false) or keeps
  // it: tells the upload, makes the local copy, writes "info.json" and "log.txt". `completion`
  // runs on the main loop with the saved local copy, or nothing.
  // A second call is ignored (logged; its completion never runs).
  void finish(const std::string& stopReason, bool keep, platform::Duration trimTail,
              Completion completion);

  // Free space for the user's files, in gigabytes; 0 when it cannot be read.
  static double freeGB();

  // Main thread.
  const std::filesystem::path& tracks() const { return tracks_; }
  platform::WallTime startedAt() const { return startedAt_; }
  bool automatic() const { return automatic_; }
  const common::AudioSource& source() const { return source_; }
  const std::string& title() const { return title_; }
  void setTitle(std::string title) { title_ = std::move(title); }
  const std::optional<std::string>& language() const { return language_; }
  void setLanguage(std::optional<std::string> language) { language_ = std::move(language); }
  bool wantVideo() const { return wantVideo_; }
  const VideoState& videoState() const { return videoState_; }
  const WindowCapture* video() const { return video_.get(); }
  bool userChoseWindow() const { return userChoseWindow_; }
  const std::optional<std::string>& tapError() const { return tapError_; }
  const std::optional<std::string>& micError() const { return micError_; }
  const std::vector<std::uint32_t>& tapProcesses() const { return tapProcesses_; }
  // Any thread: finishing made no local copy because keeping one is off and an upload has it.
  bool skippedLocalCopy() const { return skippedLocalCopy_.load(); }
  const std::filesystem::path& liveFile() const { return liveFile_; }
  std::optional<std::filesystem::path> audioFile() const;
  TrackWriter& callTrack() { return *callTrack_; }
  TrackWriter& micTrack() { return *micTrack_; }
  MicCapture& mic() { return *mic_; }
  ProcessTap& tap() { return *tap_; }

  // Any thread.
  std::shared_ptr<UploadLink> uploader() const;
  // Any thread: where the upload goes, once there is one.
  std::optional<common::UploadTarget> uploadTarget() const { return currentTarget(); }
  // Any thread: finishing deleted the recording; no upload can be attached any more.
  bool discarded() const;
  // Any thread but the track writers' queues: the longer of the two tracks.
  platform::Duration duration();
  // Any thread but the track writers' queues: the longer of the two tracks once the writers have
  // taken every buffer handed in before the call. The stop decides by it whether a recording is
  // kept: the sound still queued (seconds of it on a loaded machine) is the recording's too.
  platform::Duration settledDuration();
  // Any thread: the recording clock (time since creation less the pauses).
  platform::Duration clockNow() const;

 private:
  Recording(RecordingServices& services, Options& options);
  void build(Options& options);
  void startTap();
  void startVideo(const CapturableWindow& window);
  void stopCapture();
  struct FinishSnapshot;
  // `length`: the recording's; `copyLength`: what the local copy keeps of the live file.
  void finishInBackground(std::string stopReason, bool keep, platform::Duration length,
                          platform::Duration copyLength, Completion completion);
  std::optional<std::filesystem::path> finishOnTask(const FinishSnapshot& snapshot,
                                                    const std::string& stopReason, bool keep,
                                                    platform::Duration length,
                                                    platform::Duration copyLength);
  Attachment attachOnTask(const common::UploadTarget& target, const std::string& key);
  void log(const std::string& line) const { services_.log.write(line); }
  std::optional<common::UploadTarget> currentTarget() const;

  RecordingServices& services_;
  const platform::WallTime startedAt_;
  std::shared_ptr<RecordingClock> clock_;
  const bool automatic_;
  const std::string startReason_;
  common::AudioSource source_;
  std::string title_;
  std::optional<std::string> language_;
  const bool wantVideo_;
  const bool keepLocalCopy_;
  std::filesystem::path tracks_;
  std::filesystem::path liveFile_;
  mutable platform::Mutex targetLock_;
  std::optional<common::UploadTarget> uploadTarget_ GUARDED_BY(targetLock_);

  std::shared_ptr<TrackWriter> callTrack_;
  std::shared_ptr<TrackWriter> micTrack_;
  std::unique_ptr<ProcessTap> tap_;
  std::unique_ptr<MicCapture> mic_;
  std::shared_ptr<AudioMixer> mixer_;
  std::shared_ptr<LiveMuxer> muxer_;
  std::shared_ptr<LiveMuxer> audioMuxer_;
  std::shared_ptr<RecordingPieces> pieces_;

  std::vector<std::uint32_t> tapProcesses_;
  std::optional<std::string> tapError_;
  std::optional<std::string> micError_;
  VideoState videoState_;
  std::unique_ptr<WindowCapture> video_;
  bool userChoseWindow_ = false;
  bool started_ = false;
  bool finishing_ = false;
  std::atomic<bool> skippedLocalCopy_{false};  // set by the finishing task
  std::optional<std::uint64_t> logCapture_;
};

}  // namespace pindrel::recording
