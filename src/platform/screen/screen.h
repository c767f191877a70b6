#pragma once
// Screen capture: the windows on screen, and a stream of one window's pictures.
//
// Backends: X11 through xcb (makeX11ScreenCapture), which also runs under Xvfb, and a scripted
// screen for tests (screen_simulated.h). The permission to capture is granted when the X display
// opens; without a display (a Wayland session without XWayland, a headless machine) capture is
// not allowed and listing fails.
//
// Stream contract:
// - Pictures are handed to the output executor given to makeStream, at most one per minimum
//   frame interval, and never more than the configuration's queue depth waiting there at once
//   (a picture that would exceed it is not taken).
// - The delegate's streamDidStop runs on a thread of the backend's when the stream ends on its
//   own (the window closed, the display went away); nothing is handed out after it.
// - After stop() returns, the backend hands nothing more to the executor and calls nothing on
//   the delegate. Work it handed to the executor before may still be waiting there: the owner
//   drains its executor before the delegate goes.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/runtime/dispatch.h"
#include "platform/media/media.h"

namespace pindrel::platform {

// The description says what failed, in one line.
class ScreenError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The application that owns a window.
struct ScreenApp {
  std::string bundleID;
  std::string name;
  friend bool operator==(const ScreenApp&, const ScreenApp&) = default;
};

// One window as the display lists it.
struct ScreenWindow {
  std::uint32_t id = 0;
  std::optional<std::string> title;  // absent when the window has none
  double width = 0;                  // frame size, in pixels
  double height = 0;
  // 0: a normal application window; above 0: kept above normal windows (docks, panels, menus,
  // windows marked "above").
  int layer = 0;
  std::optional<ScreenApp> owner;  // absent when the owning process is unknown
  friend bool operator==(const ScreenWindow&, const ScreenWindow&) = default;
};

// Pictures are 32-bit BGRA: the window scaled to fit (smaller ones scaled up too) with its
// aspect ratio kept, centred on black.
struct StreamConfiguration {
  int width = 1280;
  int height = 720;
  Duration minimumFrameInterval = std::chrono::nanoseconds(1'000'000'000 / 30);
  bool showsCursor = true;
  int queueDepth = 6;
  // Pictures the stream may have out at once, counting those its receivers still hold (the
  // video writer keeps the last one and queues a few); a frame finding none free is not taken.
  std::size_t picturesOut = 16;
};

// What a delivered sample says about its picture.
enum class FrameStatus {
  complete,  // the window changed and the picture shows it
  idle,      // nothing changed since the last picture
  blank,
  suspended,
  started,
  stopped,
};

struct StreamFrame {
  std::optional<FrameStatus> status;     // absent when the sample carries no frame information
  media::Picture picture;             // null when the sample carries no picture
};

class StreamDelegate {
 public:
  virtual ~StreamDelegate() = default;
  // On the stream's output executor.
  virtual void streamDidOutput(StreamFrame frame) = 0;
  // On a thread of the backend's. `reason` is a one-line description.
  virtual void streamDidStop(const std::string& reason) = 0;
};

class WindowStream {
 public:
  // Stops the stream if it runs.
  virtual ~WindowStream() = default;
  // Main thread, once. Starts the capture and waits for it; throws ScreenError (the stream is
  // then not running).
  virtual void start() = 0;
  // Main thread. Ends the capture and waits until the backend holds no more work of it (see the
  // stream contract above). Never fails; harmless when not running or already stopped.
  virtual void stop() = 0;
};

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // Any thread.
  virtual bool captureAllowed() = 0;
  // Any thread. The windows on screen (viewable and not hidden), without desktop windows, from
  // front to back. Throws ScreenError when the display cannot be read.
  virtual std::vector<ScreenWindow> shareableWindows() = 0;
  // Any thread. A stream of `window`'s pictures handed to `output`; it starts nothing.
  // `output` and `delegate` must outlive the stream.
  virtual std::unique_ptr<WindowStream> makeStream(const ScreenWindow& window,
                                                   const StreamConfiguration& config,
                                                   Executor& output, StreamDelegate& delegate) = 0;
};

// Finds the application of a process, for windows that name their process.
using ProcessAppLookup = std::function<std::optional<ScreenApp>(int pid)>;
// By the process's identity (process_identity.h); the name is left to the window's class.
ProcessAppLookup processIdentityLookup();

// The X11 screen of `display` (":1"), or of $DISPLAY when absent. Its streams hand out complete
// frames only, when Damage reports a change: a window that does not change costs nothing. Owners come from each window's
// _NET_WM_PID through `lookup` (for an application in a pid namespace of its own, such as a
// Flatpak sandbox, from the process the server sees instead); when `lookup` knows no name for the
// application, the window's class names it.
std::unique_ptr<ScreenCapture> makeX11ScreenCapture(ProcessAppLookup lookup,
                                                    std::optional<std::string> display = {});

}  // namespace pindrel::platform
