#pragma once
// A scripted screen for tests: the test sets the window list, makes listings or stream starts
// fail, pushes frames into running streams and ends them as the window server would. Any thread.
//
// Like the real backends, a stream starts only on a window that is listed at that moment, hands
// its frames to its output executor, and after stop() hands out nothing more.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/screen/screen.h"

namespace pindrel::platform {

class SimulatedScreen final : public ScreenCapture {
 public:
  SimulatedScreen();
  ~SimulatedScreen() override;

  // Scripting.
  void setCaptureAllowed(bool allowed);
  void setWindows(std::vector<ScreenWindow> windows);
  // Listings fail with `error` until cleared with an absent one.
  void failListing(std::optional<std::string> error);
  // The next start of a stream on `windowId` fails with `error`.
  void failNextStart(std::uint32_t windowId, std::string error);
  // Hands `frame` to every running stream of `windowId`; false when none runs.
  bool pushFrame(std::uint32_t windowId, StreamFrame frame);
  // Ends every running stream of `windowId` as the window server would, telling its delegate
  // on the calling thread; false when none runs.
  bool endStreams(std::uint32_t windowId, const std::string& reason);
  // Called, on the stopping thread, each time a running stream is stopped by its owner.
  void onStreamStopped(std::function<void(std::uint32_t windowId)> hook);

  // What happened.
  int runningStreams(std::uint32_t windowId) const;
  int listings() const;
  std::optional<StreamConfiguration> lastConfiguration() const;

  // ScreenCapture
  bool captureAllowed() override;
  std::vector<ScreenWindow> shareableWindows() override;
  std::unique_ptr<WindowStream> makeStream(const ScreenWindow& window,
                                           const StreamConfiguration& config, Executor& output,
                                           StreamDelegate& delegate) override;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pindrel::platform
