#pragma once
// What the recorder model reaches of the recording engine, the service link and the desktop:
// narrow interfaces of its own, each with one real implementation (engine_services.h) and a fake
// in the tests, so that every rule of the model runs on virtual time.
//
// Threading: main thread only, unless an operation says otherwise.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/call_app.h"
#include "common/upload_link.h"
#include "common/upload_target.h"
#include "platform/desktop/permissions.h"
#include "platform/runtime/clock.h"
#include "recording/audio_queries.h"
#include "recording/recording.h"
#include "recording/track_writer.h"
#include "service/account.h"

namespace pindrel::model {

// The operations of one running recording that the model uses.
class ModelRecording {
 public:
  virtual ~ModelRecording() = default;

  virtual void start() = 0;
  virtual void pause() = 0;
  virtual void resume() = 0;
  // Once. `completion` runs on the main loop with the saved local copy, or nothing.
  virtual void finish(const std::string& stopReason, bool keep, platform::Duration trimTail,
                      recording::Recording::Completion completion) = 0;
  // Attaches a meeting that came late; `done` runs on the main loop with the new upload, with
  // none when the recording has one already or was deleted, or with the error that stopped it.
  virtual void attachUpload(const common::UploadTarget& target, const std::string& key,
                            recording::Recording::AttachCompletion done) = 0;

  // Takes the call's sound from `source` from now on (the tap is attached anew).
  virtual void changeSource(const common::AudioSource& source) = 0;
  virtual void findMeetingWindow() = 0;
  virtual void stopVideo() = 0;
  virtual void chooseWindow(std::uint32_t windowID) = 0;

  // The microphone track writes silence while muted; its meter goes on.
  virtual void setMuted(bool muted) = 0;
  // Restarts the microphone on this input (absent: the default input). The error's text when
  // it could not start again; the recording then goes on without the microphone.
  virtual std::optional<std::string> switchMicrophone(const std::optional<std::string>& uid) = 0;

  // Any thread: the longer of the two tracks.
  virtual platform::Duration duration() = 0;
  // Main thread, at the stop: the same with the sound still queued for the tracks counted.
  virtual platform::Duration settledDuration() { return duration(); }
  virtual bool automatic() const = 0;
  virtual common::AudioSource source() const = 0;
  virtual std::string title() const = 0;
  virtual void setTitle(std::string title) = 0;
  virtual std::optional<std::string> language() const = 0;
  virtual void setLanguage(std::optional<std::string> language) = 0;
  virtual bool wantVideo() const = 0;
  // Finishing deleted it: no upload may be attached any more.
  virtual bool discarded() const = 0;
  virtual std::shared_ptr<recording::UploadLink> uploader() const = 0;
  // Where its upload goes, once it has one.
  virtual std::optional<common::UploadTarget> uploadTarget() const = 0;
  virtual bool skippedLocalCopy() const = 0;
  virtual bool callAudioFailed() const = 0;
  virtual recording::VideoState videoState() const = 0;
  virtual std::string micDeviceName() const = 0;

  // What the tick watches. Each read takes its owner's lock once, never two at a time.
  virtual recording::TrackWriter::Meter micMeter() const = 0;
  virtual recording::TrackWriter::Meter callMeter() const = 0;
  // How long the microphone has given only zeros since its last sound or (re)start.
  virtual platform::Duration micDigitalSilence() const = 0;
  // The microphone has given sound since its last (re)start.
  virtual bool micHeardSinceStart() const = 0;
  // The microphone track counts its silence from `at`.
  virtual void setMicLastNonZeroAt(platform::SteadyTime at) = 0;
  // Restarts the microphone on its input; a failure is only logged by the capture.
  virtual void restartMic() = 0;
  virtual void setMicVoiceProcessing(bool on) = 0;
  // Re-attaches the call tap when the application's processes changed.
  virtual void refreshTapIfNeeded() = 0;
  virtual void recheckMeetingWindow() = 0;
  // The window capture runs no more although nobody stopped it (the window closed).
  virtual bool videoStoppedOnItsOwn() const = 0;
};

// Makes recordings, and answers the disk question the model asks beside them.
class RecordingFactory {
 public:
  virtual ~RecordingFactory() = default;
  // Throws (with a one-line description) when the folder, a writer or the upload cannot be made.
  virtual std::shared_ptr<ModelRecording> create(recording::Recording::Options options) = 0;
  // Free space for the user's recordings in gigabytes of 10^9 bytes; 0 when it cannot be read.
  virtual double freeGB() = 0;
  // The recording folders an earlier run left unfinished, in listing order.
  virtual std::vector<std::filesystem::path> unfinishedDirs() = 0;
  // Rebuilds one into a local copy; `done` runs on the main loop with it, or with nothing.
  virtual void recover(const std::filesystem::path& dir,
                       std::function<void(std::optional<std::filesystem::path>)> done) = 0;
};

// The account as the model uses it.
class MeetingAccount {
 public:
  virtual ~MeetingAccount() = default;
  // A device key is held.
  virtual bool isConnected() const = 0;
  // Opens the connect page in the browser.
  virtual void connect() = 0;
  // Run once after the next successful connection; replaces an earlier one.
  virtual void setOnConnected(std::function<void()> callback) = 0;
  // The meeting within `within`, else nothing and the late creation; a creation that fails in
  // time gives neither. `done` runs on the main loop.
  virtual void createMeeting(platform::Duration within, service::MeetingRequest request,
                             service::Account::RaceDone done) = 0;
  // One creation, its outcome on the main loop.
  virtual void createMeeting(service::MeetingRequest request, service::Account::MeetingDone done) = 0;
  // The meetings the service still counts as recording for this device; on the main loop.
  virtual void activeRecordings(
      std::function<void(service::Outcome<std::vector<service::ServerRecording>>)> done) = 0;
  // Closes one of them; the service's status text on the main loop.
  virtual void abandon(const std::string& meetingId,
                       std::function<void(service::Outcome<std::string>)> done) = 0;
  // The site's "connected" link, its query items as they came.
  virtual void handleConnected(const std::vector<platform::QueryItem>& items) = 0;
};

// What the platform says of the permissions the recording needs, and where the user changes them.
class PermissionSource {
 public:
  enum class Microphone { authorized, denied, notDetermined };
  virtual ~PermissionSource() = default;
  virtual Microphone microphone() = 0;
  virtual bool screenAccess() = 0;
  // `answer` may run on any thread, at once or later.
  virtual void requestMicrophone(std::function<void(bool granted)> answer) = 0;
  // Whether access is given, at once.
  virtual bool requestScreenAccess() = 0;
  // Opens the desktop's settings where this is allowed; returns at once. The program started,
  // or nothing when no settings program for it is installed.
  virtual std::optional<std::string> openSettings(platform::SettingsPane pane) = 0;
};

// The setup screen's sound check: both levels before any recording exists.
class ModelSoundCheck {
 public:
  virtual ~ModelSoundCheck() = default;
  // Each does nothing while its meter runs; a failure is logged and the next call tries again.
  virtual void startMic() = 0;
  // The tap on all sound except this application.
  virtual void startCallAudio() = 0;
  // Both captures stop; the owner then drops it.
  virtual void stop() = 0;
  // Each reads its meter under the meter's lock, once.
  virtual float micLevel() const = 0;
  virtual float callLevel() const = 0;
};

class SoundCheckFactory {
 public:
  virtual ~SoundCheckFactory() = default;
  virtual std::unique_ptr<ModelSoundCheck> create() = 0;
};

// The uploader operations that need no uploader.
class UploadStatics {
 public:
  virtual ~UploadStatics() = default;
  // Discards a meeting on the service; returns at once, the outcome is only logged.
  virtual void cancel(const common::UploadTarget& target, const std::string& key) = 0;
  // The upload folders an earlier run left with work to do.
  virtual std::vector<std::filesystem::path> pendingDirs() = 0;
  struct Resumed {
    std::shared_ptr<recording::UploadLink> uploader;
    std::string meetingId;
  };
  // The upload of a leftover folder, its recording ended, not yet running; nothing when the
  // folder cannot be resumed.
  virtual std::optional<Resumed> resume(const std::filesystem::path& dir) = 0;
};

// The audio processes the hardware lists now.
class ProcessList {
 public:
  virtual ~ProcessList() = default;
  virtual std::vector<recording::AudioProcess> processes() const = 0;
};

// The file manager.
class Reveal {
 public:
  virtual ~Reveal() = default;
  // Shows the folder in a file manager window, brought to the front.
  virtual void openFolder(const std::filesystem::path& folder) = 0;
  // Shows the folder that holds `file` with the file selected, brought to the front.
  virtual void showFile(const std::filesystem::path& file) = 0;
};

}  // namespace pindrel::model
