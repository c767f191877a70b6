#pragma once
// The simulated time line for tests.
//
// Time moves only in advance(). Between two instants the runtime waits until the world has
// settled: every serial queue idle, every task asleep or finished, the main loop empty (its work
// runs on the calling thread, which is the main thread). Then it moves the clock to the next due
// timer, delayed item or sleep, fires it, and settles again, until the span is used up. So a
// 600 s chain of timers, sleeps and queue hops runs in microseconds, in order.
//
// What stays on real time: queue and task threads are real threads, so work that blocks on
// something outside (an HTTP exchange with a server on 127.0.0.1, the audio server's thread)
// blocks advance() until it is done; a task is "settled" only while it sleeps on this clock.
//
// Queues made by this runtime must be destroyed before it. Shutdown (and the end of the runtime)
// cancels and joins the tasks as the Runtime's contract says.

#include <memory>

#include "platform/runtime/dispatch.h"

namespace pindrel::platform {

class VirtualRuntime final : public Runtime {
 public:
  // The calling thread becomes the main thread. The wall clock starts at `wallStart`.
  explicit VirtualRuntime(WallTime wallStart = WallTime(std::chrono::seconds(1700000000)));
  ~VirtualRuntime() override;
  VirtualRuntime(const VirtualRuntime&) = delete;
  VirtualRuntime& operator=(const VirtualRuntime&) = delete;

  const Clock& clock() const override;
  MainLoop& mainLoop() override;
  std::unique_ptr<SerialQueue> makeQueue(std::string label) override;
  std::shared_ptr<Task> startTask(std::string name, TaskBody body) override;
  void shutdown() override;
  bool isShuttingDown() const override;

  // Main thread only, not from inside main-loop work. Runs everything due within `span`.
  void advance(Duration span);
  // Main thread only: runs what is due now and waits for the world to settle.
  void runUntilIdle() { advance(Duration(0)); }
  // Any thread: moves the wall reading only, as a change of the computer's clock would.
  void shiftWallClock(Duration by);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace pindrel::platform
