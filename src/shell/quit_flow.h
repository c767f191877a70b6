#pragma once
// The application's one way out, for the menu, the signals and the session's end: a running
// recording is stopped ("app quit"), a finishing one is waited for in 0.1 s slices for at most
// 20 s, then "Pindrel Recorder quit" is logged and the loop ends. Entered once: a second request
// during the wait neither stops nor waits again, and links that come once it began are refused.
//
// Main thread only; the waits are on the given main loop.

#include <functional>
#include <memory>

#include "model/model_rules.h"
#include "platform/runtime/dispatch.h"

namespace pindrel::shell {

class QuitFlow {
 public:
  static constexpr auto kWait = std::chrono::seconds(20);
  static constexpr auto kSlice = std::chrono::milliseconds(100);

  struct Hooks {
    std::function<model::Phase()> phase;
    std::function<void()> stopRecording;
    std::function<void()> beforeWait;  // e.g. let a relaunch become the running instance
    std::function<void()> end;         // logs the last line and ends the event loop
  };

  QuitFlow(platform::MainLoop& loop, Hooks hooks);
  ~QuitFlow();

  // Returns at once; the end comes later (or at once when nothing is to be waited for).
  void request();
  // Quitting has begun: new work (a link's recording) must not start.
  bool quitting() const { return quitting_; }

 private:
  void waitSlice(int slicesLeft);
  platform::MainLoop& loop_;
  Hooks hooks_;
  bool quitting_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pindrel::shell
