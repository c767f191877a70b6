#pragma once
// Queues, timers, the main loop and tasks.
//
// Ordering contract:
// - An Executor (a SerialQueue or the MainLoop) runs its work items one at a time, in the order in
//   which they were handed to it; a delayed item runs when its time has come, after the items
//   that were already due, and delayed items due at the same instant run in the order given.
// - Every Executor, Timer and Task of one Runtime takes its times from that Runtime's Clock, so a
//   chain of work that hops between queues, timers and tasks runs on one time line. On the
//   VirtualRuntime that time line is virtual and moves only when the test advances it.
// - Destroying a Timer cancels it: no later tick starts. A tick already running on its queue
//   finishes. Destroy timers on their own queue to be sure no tick runs after the destructor.

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/clock.h"

namespace pindrel::platform {

using Work = std::function<void()>;

class Executor {
 public:
  virtual ~Executor() = default;
  // Any thread.
  virtual void async(Work work) = 0;
  // Any thread. Runs `work` on this executor once `delay` has passed on the runtime's clock.
  virtual void asyncAfter(Duration delay, Work work) = 0;
  // Any thread: whether the calling thread is the one running this executor's work right now.
  virtual bool isCurrent() const = 0;
};

// A serial queue with a thread of its own.
class SerialQueue : public Executor {
 public:
  // Any thread but this queue's own: runs `work` on the queue and waits for it. Calling it from
  // the queue itself would wait for ever; debug builds abort instead.
  void sync(const Work& work);
  // Any thread. Queues `work` behind what is queued, like async(), but wakes no thread for it: it
  // runs in its order, at the latest when the queue runs anything queued after it (an async,
  // delayed work coming due, a sync, the queue's end). For work that has nothing to do before the
  // next work comes; a queue on virtual time runs it like async().
  virtual void asyncLazily(Work work) { async(std::move(work)); }
  virtual const std::string& label() const = 0;
};

// The main thread's loop: the application's run loop, or the command-line modes' own loop.
class MainLoop : public Executor {
 public:
  void post(Work work) { async(std::move(work)); }
  void postAfter(Duration delay, Work work) { asyncAfter(delay, std::move(work)); }
  bool isMainThread() const { return isCurrent(); }
};

// A repeating timer on an Executor. Cancelled when destroyed.
class Timer {
 public:
  // Any thread. The first tick comes `interval` from now, then every `interval`, on `executor`.
  // A tick that comes late does not make the later ones late: ticks stay on the original grid,
  // and ticks missed while the executor was busy are skipped, not run in a burst.
  Timer(Executor& executor, const Clock& clock, Duration interval, Work tick);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Any thread. Same as destroying the handle.
  void cancel();

  struct State;  // shared with the pending tick

 private:
  std::shared_ptr<State> state_;
};

// The handle a task's body receives.
class TaskContext {
 public:
  virtual ~TaskContext() = default;
  // On the task's own thread. Waits `duration` on the runtime's clock. Returns true when the
  // whole span passed, false when the task was cancelled (at once, or during the wait).
  virtual bool sleepFor(Duration duration) = 0;
  // Any thread.
  virtual bool isCancelled() const = 0;
};

using TaskBody = std::function<void(TaskContext&)>;

// A task runs its body once on a thread other than its starter's, detached from whoever started
// it; the runtime joins it at shutdown. The handle only cancels and observes.
class Task {
 public:
  virtual ~Task() = default;
  // Any thread. Wakes a sleep in progress; later sleeps return false at once.
  virtual void cancel() = 0;
  virtual bool isCancelled() const = 0;
  virtual bool isFinished() const = 0;
};

// One time line: the clock, the main loop, and the factories for queues and tasks that use it.
//
// Shutdown contract (the real and the virtual runtime alike): shutdown() cancels every task,
// then waits until each has ended, holding no lock of the runtime while it waits, so a task may
// still start a task (or end) during shutdown. From the moment shutdown began, startTask refuses:
// the body never runs and the handle it gives is cancelled and finished. Tasks started before
// still run their body, seeing their cancellation. The owner of the objects that tasks use calls
// shutdown() before those objects go; the destructor calls it too.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual const Clock& clock() const = 0;
  virtual MainLoop& mainLoop() = 0;
  // Any thread.
  virtual std::unique_ptr<SerialQueue> makeQueue(std::string label) = 0;
  // Any thread.
  virtual std::shared_ptr<Task> startTask(std::string name, TaskBody body) = 0;
  // Any thread but a task's own (it would wait for itself). Returns once every task has ended;
  // later calls return at once.
  virtual void shutdown() = 0;
  // Any thread: whether shutdown began. For work that must end at shutdown but not when only its
  // own task is cancelled (a heartbeat stopped while its last answer is still due).
  virtual bool isShuttingDown() const = 0;
};

// What startTask gives once shutdown began: a task that never runs, cancelled and finished.
std::shared_ptr<Task> refusedTask();

// A serial queue on real time with its own thread, independent of any Runtime. Pending work
// still runs when the queue is destroyed; delayed work not yet due is dropped.
std::unique_ptr<SerialQueue> makeRealQueue(std::string label);

// The real time line, whose main loop is given by the process (the command-line loop or the
// application's event loop). Tasks run on worker threads that the runtime keeps for the next
// task once theirs ended (a few stay idle; more end), so that a task started per turn of work
// does not cost a thread each time.
class RealRuntime final : public Runtime {
 public:
  explicit RealRuntime(MainLoop& mainLoop);
  ~RealRuntime() override;
  const Clock& clock() const override;
  MainLoop& mainLoop() override { return mainLoop_; }
  std::unique_ptr<SerialQueue> makeQueue(std::string label) override;
  std::shared_ptr<Task> startTask(std::string name, TaskBody body) override;
  void shutdown() override;
  bool isShuttingDown() const override;

 private:
  struct Tasks;
  MainLoop& mainLoop_;
  std::unique_ptr<Tasks> tasks_;
};

// The command-line modes' main loop: run() on the main thread until quit().
class CommandLineLoop final : public MainLoop {
 public:
  // Makes the calling thread the main thread.
  CommandLineLoop();
  ~CommandLineLoop() override;
  void async(Work work) override;
  void asyncAfter(Duration delay, Work work) override;
  bool isCurrent() const override;
  // Main thread. Runs work until quit() is called; returns its code.
  int run();
  // Any thread.
  void quit(int code = 0);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace pindrel::platform
