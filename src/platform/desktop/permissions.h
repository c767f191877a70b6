#pragma once
// What the desktop allows the recording: the microphone (the audio server accepting a record
// stream from this client, with an input to record), and screen capture (the X display opening,
// as the screen layer says). Linux shows no prompt, so a request is answered by the same check.
// The call's sound needs no permission of the system here; the model keeps its own record.
// Where the user changes them: the desktop's control centre, else the audio server's mixer.
//
// Backends: the audio server (makePulsePermissions) and SimulatedPermissions for tests.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pindrel::platform {

// The settings the user may need to change.
enum class SettingsPane { microphone, screenCapture, callAudio };

// The program and its arguments that show `pane`, the first in the table that `installed` says
// is there: the desktop's control centre at its panel, else the audio server's mixer at its tab
// (which has nothing for screen capture). Nothing when none is installed.
std::optional<std::vector<std::string>> settingsCommand(
    SettingsPane pane, const std::function<bool(const std::string& program)>& installed);

class Permissions {
 public:
  enum class Microphone { authorized, denied, notDetermined };
  virtual ~Permissions() = default;
  // Any thread; may wait up to the backend's time-out for the audio server.
  virtual Microphone microphone() = 0;
  // Any thread. `answer` runs once, on a thread of the backend's or the caller's.
  virtual void requestMicrophone(std::function<void(bool granted)> answer) = 0;
  // Any thread.
  virtual bool screenAccess() = 0;
  // Any thread: whether access is given, at once.
  virtual bool requestScreenAccess() = 0;
  // Any thread; returns at once. Starts the settings program for `pane` as an argument list
  // (never through a shell) and returns its command line, or nothing when none is installed.
  virtual std::optional<std::string> openSettings(SettingsPane pane) = 0;
};

// Opens a connection of its own to the audio server for each check and drops it after, so that
// nothing stays open between the model's reads. The record stream is made corked: no sound
// flows. `screenAllowed` is the screen layer's answer (captureAllowed).
std::unique_ptr<Permissions> makePulsePermissions(
    std::function<bool()> screenAllowed,
    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// The check itself: the server refusing the client (connection or stream) gives denied; a
// server that accepts a record stream on an input gives authorized; no server, no input or no
// answer in time gives notDetermined.
Permissions::Microphone pulseMicrophoneStatus(std::chrono::milliseconds timeout);

// For tests: statuses that a test sets, and microphone requests kept until the test answers.
class SimulatedPermissions final : public Permissions {
 public:
  Microphone microphone() override {
    std::lock_guard lock(mutex_);
    return microphone_;
  }
  void requestMicrophone(std::function<void(bool granted)> answer) override {
    std::lock_guard lock(mutex_);
    ++micRequests_;
    pending_.push_back(std::move(answer));
  }
  bool screenAccess() override {
    std::lock_guard lock(mutex_);
    return screen_;
  }
  bool requestScreenAccess() override {
    std::lock_guard lock(mutex_);
    ++screenRequests_;
    if (grantScreenOnRequest_) screen_ = true;
    return screen_;
  }
  std::optional<std::string> openSettings(SettingsPane pane) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(pane);
    return settingsProgram_;
  }

  void setMicrophone(Microphone status) {
    std::lock_guard lock(mutex_);
    microphone_ = status;
  }
  void setScreen(bool allowed) {
    std::lock_guard lock(mutex_);
    screen_ = allowed;
  }
  // What openSettings answers; nothing: no settings program is installed.
  void setSettingsProgram(std::optional<std::string> program) {
    std::lock_guard lock(mutex_);
    settingsProgram_ = std::move(program);
  }
  std::vector<SettingsPane> openedSettings() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }
  void grantScreenOnRequest(bool grant) {
    std::lock_guard lock(mutex_);
    grantScreenOnRequest_ = grant;
  }
  // Answers every waiting microphone request (the status follows the answer); false when none
  // waited.
  bool answerMicrophone(bool granted) {
    std::vector<std::function<void(bool)>> answers;
    {
      std::lock_guard lock(mutex_);
      answers.swap(pending_);
      microphone_ = granted ? Microphone::authorized : Microphone::denied;
    }
    for (auto& answer : answers) answer(granted);
    return !answers.empty();
  }
  int micRequests() const {
    std::lock_guard lock(mutex_);
    return micRequests_;
  }
  int screenRequests() const {
    std::lock_guard lock(mutex_);
    return screenRequests_;
  }
  std::size_t pendingMicRequests() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  mutable std::mutex mutex_;
  Microphone microphone_ = Microphone::notDetermined;
  bool screen_ = false;
  bool grantScreenOnRequest_ = false;
  int micRequests_ = 0;
  int screenRequests_ = 0;
  std::vector<std::function<void(bool)>> pending_;
  std::optional<std::string> settingsProgram_ = "settings";
  std::vector<SettingsPane> opened_;
};

}  // namespace pindrel::platform
