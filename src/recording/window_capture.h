#pragma once
// The meeting's window: which windows can be captured, which of them is the meeting's for a
// source, and a capture that streams one window's pictures (1280 × 720, up to 30 a second) to a
// callback with the recording's clock time.
//
// Threading: the static operations run on any thread. A WindowCapture is started, stopped and
// destroyed on the main thread; pause() and resume() take effect on its queue after the frames
// already queued; frames(), stoppedReason() on any thread. The clock and the frame callback run
// on the capture's queue, and never once stop() has returned.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/call_app.h"
#include "common/log.h"
#include "platform/runtime/dispatch.h"
#include "platform/media/media.h"
#include "platform/screen/screen.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

struct WindowSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

struct MeetingWindow {
  std::uint32_t id = 0;  // the display's number for the window
  std::string appName;
  std::string bundleID;
  std::string title;  // "" when the window has none
  WindowSize size;

  // The application's name, and the title after " — " when there is one.
  std::string label() const;
  friend bool operator==(const MeetingWindow&, const MeetingWindow&) = default;
};

// A window that can be captured, with the screen's own record of it to start a capture on.
struct CapturableWindow {
  MeetingWindow window;
  platform::ScreenWindow screenWindow;
};

class WindowCapture final : private platform::StreamDelegate {
 public:
  using Seconds = std::chrono::duration<double>;
  // The recording's clock.
  using ClockReading = std::function<Seconds()>;
  using FrameHandler = std::function<void(platform::media::Picture picture, Seconds at)>;

  // Normal windows of at least 320 × 200 that belong to a known process other than this one
  // (`ownBundleID`, when known), in the screen's order; a known call application's windows carry
  // its name. Empty when the screen cannot be read.
  static std::vector<CapturableWindow> windows(platform::ScreenCapture& screen,
                                               const std::optional<std::string>& ownBundleID);
  // Whether `title` marks a meeting window of `app` (case-insensitive, any script).
  static bool isMeetingTitle(std::string_view title, const std::optional<common::CallApp>& app);
  // The window to record for `source`, if any.
  static std::optional<CapturableWindow> meetingWindow(const common::AudioSource& source,
                                                       const std::vector<CapturableWindow>& list);

  // Starts nothing. `clock` and `onFrame` are kept until the capture goes.
  WindowCapture(platform::ScreenCapture& screen, platform::Runtime& runtime, Log& log,
                MeetingWindow window, ClockReading clock, FrameHandler onFrame);
  // Stops the stream if it still runs (without the log line).
  ~WindowCapture() override;
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;

  // Main thread, once. Throws platform::ScreenError when the stream cannot start; no frames
  // flow then.
  void start(const platform::ScreenWindow& screenWindow);
  // Main thread. Ends the stream and returns only when no frame callback of this capture runs
  // or can still run: frames queued before are dropped. Never fails; logs the frame count.
  void stop();
  // Any thread.
  void pause();
  void resume();

  const MeetingWindow& window() const { return window_; }
  // Main thread: a stream was started and not stopped (it may have ended on its own).
  bool hasStream() const { return stream_ != nullptr; }
  // Any thread: complete frames handed to the callback so far.
  int frames() const { return frames_.load(); }
  // Any thread: why the stream ended on its own; absent unless it did.
  std::optional<std::string> stoppedReason() const;

 private:
  void streamDidOutput(platform::StreamFrame frame) override;
  void streamDidStop(const std::string& reason) override;
  void endStream();

  platform::ScreenCapture& screen_;
  Log& log_;
  MeetingWindow window_;
  ClockReading clock_;
  FrameHandler onFrame_;
  std::unique_ptr<platform::SerialQueue> queue_;  // "pindrel.video"
  std::unique_ptr<platform::WindowStream> stream_;  // main thread
  std::atomic<bool> delivering_{true};  // cleared by stop(): queued frames are dropped
  std::atomic<int> frames_{0};
  bool paused_ = false;  // on queue_ only

  mutable platform::Mutex reasonMutex_;
  std::optional<std::string> stoppedReason_ GUARDED_BY(reasonMutex_);
};

}  // namespace pindrel::recording
