/*
 * Runs real queue and task threads against a clock that moves only while the main thread is in
 * advance(). Queued work and started tasks raise a shared count; finishing, or falling asleep,
 * lowers it. advance() runs main-loop work itself, waits for the count to reach zero, then takes
 * the earliest entry of one time-ordered list, sets the clock to its due time and hands the work
 * on or wakes the sleeper, again and again. One mutex and one condition variable serve all the
 * waiting, so a change that a waiter depends on must be followed by a notification.
 */
#include "platform/runtime/virtual_time.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <thread>
#include <variant>

#include "platform/runtime/check.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

namespace pindrel::platform {

namespace {
class VirtualQueue;
class VirtualTask;
}  // namespace

// One mutex guards the whole simulated world: the time line, every queue's ready list and every
// task's sleep state. `active` counts what has not settled: queued or running queue work, and
// tasks that are not asleep.
struct VirtualRuntime::Core : Clock {
  // `target` is a bare pointer, which is why ~VirtualQueue takes its own entries out of `events`
  // before the queue goes.
  struct Post {
    Executor* target;  // a VirtualQueue, or nullptr for the main loop
    Work work;
  };
  struct Wake {
    VirtualTask* task;
  };
  using Event = std::variant<Post, Wake>;
  using Events = std::multimap<SteadyTime, Event>;

  Mutex mutex;
  std::condition_variable changed;
  // Atomic so that clock readings need no mutex: work and tasks read the time while advance() may
  // be holding or waiting on it.
  std::atomic<SteadyTime::rep> nowTicks{0};
  std::atomic<WallTime::rep> wallOffsetTicks{0};
  SteadyTime steadyStart;
  WallTime wallStart;
  // Entries with equal due times keep the order they were added in, so two 5 s delays posted at
  // one instant fire first come, first served.
  Events events GUARDED_BY(mutex);
  std::deque<Work> mainReady GUARDED_BY(mutex);
  int active GUARDED_BY(mutex) = 0;
  // Read while the core is being constructed, so the thread that makes the runtime becomes the
  // main one.
  std::thread::id mainThread = std::this_thread::get_id();
  bool advancing GUARDED_BY(mutex) = false;

  SteadyTime now() const { return SteadyTime(SteadyTime::duration(nowTicks.load())); }
  void setNow(SteadyTime t) { nowTicks = t.time_since_epoch().count(); }

  SteadyTime steadyNow() const override { return now(); }
  WallTime wallNow() const override {
    auto elapsed = std::chrono::duration_cast<WallTime::duration>(now() - steadyStart);
    // Started at 1700000000 s, advanced by 60 s and shifted by -3600 s, this reads 1699996460 s,
    // while the steady clock has moved by 60 s only.
    return wallStart + elapsed + WallTime::duration(wallOffsetTicks.load());
  }
};

namespace {

using Core = VirtualRuntime::Core;

class VirtualMainLoop final : public MainLoop {
 public:
  explicit VirtualMainLoop(Core& core) : core_(core) {}
  void async(Work work) override {
    {
      MutexLock lock(core_.mutex);
      // Not counted in `active`: advance() looks at mainReady itself before it looks at the count.
      core_.mainReady.push_back(std::move(work));
    }
    core_.changed.notify_all();
  }
  void asyncAfter(Duration delay, Work work) override {
    MutexLock lock(core_.mutex);
    // A negative delay means now, and a very long one is cut to kLongestWait. Nobody is notified,
    // because advance() looks at `events` after the world has settled and not during the wait.
    core_.events.emplace(core_.now() + std::clamp(delay, Duration(0), kLongestWait),
                         Core::Post{nullptr, std::move(work)});
  }
  bool isCurrent() const override { return std::this_thread::get_id() == core_.mainThread; }

 private:
  Core& core_;
};

class VirtualQueue final : public SerialQueue {
 public:
  VirtualQueue(std::shared_ptr<Core> core, std::string label)
      : core_(std::move(core)), label_(std::move(label)) {
    // Started in the constructor's body, when the members that run() waits on already exist.
    thread_ = std::thread([this] {
      nameThisThread(label_);
      run();
    });
  }

  ~VirtualQueue() override {
    {
      // Delayed work that is not yet due is dropped, while work already in ready_ still runs
      // before the thread ends. The queue must be destroyed on another thread than its own, since
      // a thread cannot join itself.
      MutexLock lock(core_->mutex);
      for (auto it = core_->events.begin(); it != core_->events.end();) {
        auto* post = std::get_if<Core::Post>(&it->second);
        if (post && post->target == this) {
          it = core_->events.erase(it);
        } else {
          ++it;
        }
      }
      stopping_ = true;
    }
    core_->changed.notify_all();
    thread_.join();
  }

  void async(Work work) override {
    MutexLock lock(core_->mutex);
    pushLocked(std::move(work));
  }

  void asyncAfter(Duration delay, Work work) override {
    MutexLock lock(core_->mutex);
    core_->events.emplace(core_->now() + std::clamp(delay, Duration(0), kLongestWait),
                          Core::Post{this, std::move(work)});
  }

  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& label() const override { return label_; }

  void pushLocked(Work work) REQUIRES(core_->mutex) {
    ready_.push_back(std::move(work));
    // Raised under the same lock as the push; otherwise advance() could see zero with work still
    // queued and move the clock too early.
    ++core_->active;
    core_->changed.notify_all();
  }

 private:
  void run() {
    UniqueMutexLock lock(core_->mutex);
    for (;;) {
      core_->changed.wait(lock.native(),
                          [this]() REQUIRES(core_->mutex) { return stopping_ || !ready_.empty(); });
      if (ready_.empty()) return;
      Work work = std::move(ready_.front());
      ready_.pop_front();
      // The work runs unlocked because it may post, sleep or cancel, which takes this same mutex.
      lock.unlock();
      work();
      work = nullptr;  // release what the work captured before the world counts as settled
      lock.lock();
      // Lowered after the work has run, so what it posted is already counted: a hop from one queue
      // to another takes `active` from 1 to 2 and back to 1, without a false zero between.
      --core_->active;
      core_->changed.notify_all();
    }
  }

  std::shared_ptr<Core> core_;
  std::string label_;
  std::deque<Work> ready_ GUARDED_BY(core_->mutex);
  bool stopping_ GUARDED_BY(core_->mutex) = false;
  std::thread thread_;
};

class VirtualTask final : public Task, public TaskContext {
 public:
  explicit VirtualTask(Core& core) : core_(core) {}

  bool sleepFor(Duration duration) override {
    UniqueMutexLock lock(core_.mutex);
    // False means cancelled, before or during the sleep. A zero or negative duration returns at
    // once and leaves the task counted as active.
    if (cancelled_) return false;
    if (duration <= Duration(0)) return true;
    pendingWake_ = core_.events.emplace(core_.now() + std::min(duration, kLongestWait), Core::Wake{this});
    asleep_ = true;
    // This is what lets advance() move time on. wakeLocked() raises the count before the thread
    // has run again, so a task still on its way out of the wait is not taken for a sleeping one.
    --core_.active;
    core_.changed.notify_all();
    core_.changed.wait(lock.native(), [this]() REQUIRES(core_.mutex) { return woken_; });
    woken_ = false;
    asleep_ = false;
    return !cancelled_;
  }

  bool isCancelled() const override {
    MutexLock lock(core_.mutex);
    return cancelled_;
  }

  void cancel() override {
    MutexLock lock(core_.mutex);
    cancelled_ = true;
    // While woken_ is false the event is still in the list and pendingWake_ is valid. After a wake
    // the entry is gone, and erasing it again would be undefined behaviour.
    if (asleep_ && !woken_) {
      core_.events.erase(pendingWake_);
      wakeLocked();
    }
  }

  bool isFinished() const override { return finished_; }

  // The sleep's time has come (its event is already out of the list).
  void wakeLocked() REQUIRES(core_.mutex) {
    woken_ = true;
    ++core_.active;
    core_.changed.notify_all();
  }

  void markFinishedLocked() REQUIRES(core_.mutex) {
    finished_ = true;
    // Gives back the count that startTask() took for the task.
    --core_.active;
    core_.changed.notify_all();
  }

  std::thread thread;

 private:
  Core& core_;
  bool cancelled_ GUARDED_BY(core_.mutex) = false;
  bool asleep_ GUARDED_BY(core_.mutex) = false;
  bool woken_ GUARDED_BY(core_.mutex) = false;
  std::atomic<bool> finished_{false};
  Core::Events::iterator pendingWake_ GUARDED_BY(core_.mutex);
};

}  // namespace

// Lock order: tasksMutex, then the core's mutex.
struct VirtualRuntimeParts {
  std::unique_ptr<VirtualMainLoop> mainLoop;
  Mutex tasksMutex;
  bool shuttingDown GUARDED_BY(tasksMutex) = false;
  std::atomic<bool> shutdownBegan{false};         // shuttingDown, readable without the lock
  // Finished tasks stay here too, until shutdown() joins their threads.
  std::list<std::shared_ptr<VirtualTask>> tasks GUARDED_BY(tasksMutex);
};

namespace {
// The parts that only the runtime object itself holds, kept beside the shared core.
struct Owned : Core {
  VirtualRuntimeParts parts;
};
}  // namespace

VirtualRuntime::VirtualRuntime(WallTime wallStart) : core_(std::make_shared<Owned>()) {
  core_->steadyStart = SteadyTime(std::chrono::hours(1000));
  core_->setNow(core_->steadyStart);
  core_->wallStart = wallStart;
  // The main loop refers to the core by plain reference, since the core owns it; a shared pointer
  // back would keep both alive for ever.
  static_cast<Owned&>(*core_).parts.mainLoop = std::make_unique<VirtualMainLoop>(*core_);
}

VirtualRuntime::~VirtualRuntime() { shutdown(); }

void VirtualRuntime::shutdown() {
  auto& parts = static_cast<Owned&>(*core_).parts;
  std::list<std::shared_ptr<VirtualTask>> tasks;
  {
    MutexLock lock(parts.tasksMutex);
    parts.shuttingDown = true;
    parts.shutdownBegan = true;
    // Taken out so that no lock is held during the joins: a task that calls startTask() meanwhile
    // can get the lock and be refused. A later shutdown, such as the destructor's, finds the list
    // empty.
    tasks.swap(parts.tasks);
  }
  // All are cancelled before the first join, so the sleepers wind down side by side.
  for (auto& task : tasks) task->cancel();
  for (auto& task : tasks) {
    PINDREL_DCHECK(task->thread.get_id() != std::this_thread::get_id(),
                   "Runtime::shutdown from one of its own tasks");
    task->thread.join();
  }
}

bool VirtualRuntime::isShuttingDown() const {
  return static_cast<const Owned&>(*core_).parts.shutdownBegan;
}

const Clock& VirtualRuntime::clock() const { return *core_; }

MainLoop& VirtualRuntime::mainLoop() { return *static_cast<Owned&>(*core_).parts.mainLoop; }

std::unique_ptr<SerialQueue> VirtualRuntime::makeQueue(std::string label) {
  return std::make_unique<VirtualQueue>(core_, std::move(label));
}

std::shared_ptr<Task> VirtualRuntime::startTask(std::string name, TaskBody body) {
  auto& parts = static_cast<Owned&>(*core_).parts;
  // Held throughout, so that a shutdown either sees this task in the list or refuses it.
  MutexLock tasksLock(parts.tasksMutex);
  if (parts.shuttingDown) return refusedTask();
  auto task = std::make_shared<VirtualTask>(*core_);
  {
    MutexLock lock(core_->mutex);
    // Counted before the thread exists, so an advance() right after startTask() waits for the body
    // to sleep or end instead of passing it by.
    ++core_->active;
  }
  Core& core = *core_;
  // The task's lock is the core's (the analysis cannot see that through the task's reference).
  task->thread = std::thread([&core, task = task.get(), body = std::move(body),
                              name = std::move(name)]() NO_THREAD_SAFETY_ANALYSIS {
    nameThisThread(name);
    body(*task);
    MutexLock lock(core.mutex);
    task->markFinishedLocked();
  });
  parts.tasks.push_back(task);
  return task;
}

// Every queue's and task's lock is the one core mutex held here, which the analysis cannot see
// through their own references to the core.
void VirtualRuntime::advance(Duration span) NO_THREAD_SAFETY_ANALYSIS {
  Core& core = *core_;
  PINDREL_DCHECK(std::this_thread::get_id() == core.mainThread,
                 "VirtualRuntime::advance off the main thread");
  UniqueMutexLock lock(core.mutex);
  PINDREL_DCHECK(!core.advancing, "VirtualRuntime::advance from inside main-loop work");
  core.advancing = true;
  const SteadyTime target = core.now() + std::clamp(span, Duration(0), kLongestWait);

  auto settle = [&]() NO_THREAD_SAFETY_ANALYSIS {
    for (;;) {
      if (!core.mainReady.empty()) {
        Work work = std::move(core.mainReady.front());
        core.mainReady.pop_front();
        lock.unlock();
        work();
        work = nullptr;
        lock.lock();
        continue;
      }
      if (core.active == 0) return;
      // Without a predicate, since each wake-up goes back to check both conditions. The lock is
      // held from those checks into the wait, so no change made under it slips between.
      core.changed.wait(lock.native());
    }
  };

  for (;;) {
    settle();
    // One event is fired per round, so all it sets off settles before the next, even at the same
    // instant. With a span of 10 s and a 3 s timer that posts itself again, it fires at 3, 6 and 9
    // s and the entry for 12 s stays.
    if (core.events.empty() || core.events.begin()->first > target) break;
    auto node = core.events.extract(core.events.begin());
    // The clock moves before the event fires, so the work reads its own due time.
    if (node.key() > core.now()) core.setNow(node.key());
    if (auto* post = std::get_if<Core::Post>(&node.mapped())) {
      if (post->target == nullptr) {
        core.mainReady.push_back(std::move(post->work));
      } else {
        static_cast<VirtualQueue*>(post->target)->pushLocked(std::move(post->work));
      }
    } else {
      std::get<Core::Wake>(node.mapped()).task->wakeLocked();
    }
  }
  // The rest of the span passes too, even when nothing was due in it.
  core.setNow(target);
  core.advancing = false;
}

void VirtualRuntime::shiftWallClock(Duration by) {
  core_->wallOffsetTicks += std::chrono::duration_cast<WallTime::duration>(by).count();
}

}  // namespace pindrel::platform
