#include "platform/runtime/dispatch.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "platform/runtime/check.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

namespace pindrel::platform {

void SerialQueue::sync(const Work& work) {
  PINDREL_DCHECK(!isCurrent(), "SerialQueue::sync called from its own queue");
  std::promise<void> done;
  async([&] {
    work();
    done.set_value();
  });
  done.get_future().wait();
}

// ---------------------------------------------------------------------------------------------
// Timer

struct Timer::State {
  Executor& executor;
  const Clock& clock;
  Duration interval;
  Work tick;
  std::atomic<bool> cancelled{false};
  SteadyTime next;

  State(Executor& e, const Clock& c, Duration i, Work t)
      : executor(e), clock(c), interval(i), tick(std::move(t)) {}
};

namespace {

void scheduleTick(const std::shared_ptr<Timer::State>& state);

}  // namespace

Timer::Timer(Executor& executor, const Clock& clock, Duration interval, Work tick)
    : state_(std::make_shared<State>(executor, clock, std::clamp(interval, Duration(1), kLongestWait),
                                     std::move(tick))) {
  state_->next = clock.steadyNow() + state_->interval;
  scheduleTick(state_);
}

Timer::~Timer() { cancel(); }

void Timer::cancel() { state_->cancelled = true; }

namespace {

void scheduleTick(const std::shared_ptr<Timer::State>& state) {
  Duration delay = state->next - state->clock.steadyNow();
  state->executor.asyncAfter(std::max(delay, Duration(0)), [state] {
    if (state->cancelled) return;
    state->tick();
    if (state->cancelled) return;
    state->next += state->interval;
    SteadyTime now = state->clock.steadyNow();
    while (state->next < now) state->next += state->interval;
    scheduleTick(state);
  });
}

// ---------------------------------------------------------------------------------------------
// Real time: one list of ready and delayed work, shared by the serial queue and the command-line
// loop. Delayed work with equal due times keeps its order (multimap inserts after equal keys).

class TimedWorkList {
 public:
  void push(Work work) {
    {
      MutexLock lock(mutex_);
      ready_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

  // Queued in order, without waking the thread that runs the list.
  void pushQuietly(Work work) {
    MutexLock lock(mutex_);
    ready_.push_back(std::move(work));
  }

  void pushAfter(Duration delay, Work work) {
    {
      MutexLock lock(mutex_);
      delayed_.emplace(std::chrono::steady_clock::now() + std::clamp(delay, Duration(0), kLongestWait),
                       std::move(work));
    }
    wake_.notify_one();
  }

  void stop() {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  // Runs work until stop(); ready work still runs after stop, delayed work not yet due does not.
  void run() {
    UniqueMutexLock lock(mutex_);
    for (;;) {
      auto now = std::chrono::steady_clock::now();
      while (!delayed_.empty() && delayed_.begin()->first <= now) {
        ready_.push_back(std::move(delayed_.begin()->second));
        delayed_.erase(delayed_.begin());
      }
      if (!ready_.empty()) {
        Work work = std::move(ready_.front());
        ready_.pop_front();
        lock.unlock();
        work();
        lock.lock();
        continue;
      }
      if (stopping_) return;
      if (delayed_.empty()) {
        wake_.wait(lock.native());
      } else {
        wake_.wait_until(lock.native(), delayed_.begin()->first);
      }
    }
  }

 private:
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> ready_ GUARDED_BY(mutex_);
  std::multimap<SteadyTime, Work> delayed_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
};

class RealSerialQueue final : public SerialQueue {
 public:
  explicit RealSerialQueue(std::string label) : label_(std::move(label)) {
    thread_ = std::thread([this] {
      nameThisThread(label_);
      work_.run();
    });
  }
  ~RealSerialQueue() override {
    work_.stop();
    thread_.join();
  }
  void async(Work work) override { work_.push(std::move(work)); }
  void asyncLazily(Work work) override { work_.pushQuietly(std::move(work)); }
  void asyncAfter(Duration delay, Work work) override {
    work_.pushAfter(delay, std::move(work));
  }
  bool isCurrent() const override { return std::this_thread::get_id() == thread_.get_id(); }
  const std::string& label() const override { return label_; }

 private:
  std::string label_;
  TimedWorkList work_;
  std::thread thread_;
};

class RealTask final : public Task, public TaskContext {
 public:
  bool sleepFor(Duration duration) override {
    UniqueMutexLock lock(mutex_);
    wake_.wait_for(lock.native(), std::min(duration, kLongestWait), [this]() REQUIRES(mutex_) { return cancelled_; });
    return !cancelled_;
  }
  bool isCancelled() const override {
    MutexLock lock(mutex_);
    return cancelled_;
  }
  void cancel() override {
    {
      MutexLock lock(mutex_);
      cancelled_ = true;
    }
    wake_.notify_all();
  }
  bool isFinished() const override { return finished_; }
  void markFinished() { finished_ = true; }

 private:
  mutable Mutex mutex_;
  std::condition_variable wake_;
  bool cancelled_ GUARDED_BY(mutex_) = false;
  std::atomic<bool> finished_{false};
};

}  // namespace

std::unique_ptr<SerialQueue> makeRealQueue(std::string label) {
  return std::make_unique<RealSerialQueue>(std::move(label));
}

namespace {

// Idle workers kept for the next task; a worker whose task ends while this many wait ends too.
constexpr std::size_t kIdleWorkersKept = 4;

class RefusedTask final : public Task {
 public:
  void cancel() override {}
  bool isCancelled() const override { return true; }
  bool isFinished() const override { return true; }
};

}  // namespace

std::shared_ptr<Task> refusedTask() { return std::make_shared<RefusedTask>(); }

// Lock order: `mutex`, then a RealTask's own lock (cancel); never the other way round. No lock is
// held while a body runs or while a thread is joined.
struct RealRuntime::Tasks {
  struct Pending {
    std::shared_ptr<RealTask> task;
    TaskBody body;
    std::string name;
  };

  Mutex mutex;
  std::condition_variable wake;
  bool shuttingDown GUARDED_BY(mutex) = false;
  std::deque<Pending> pending GUARDED_BY(mutex);  // waiting for a worker
  std::list<std::shared_ptr<RealTask>> live GUARDED_BY(mutex);  // started and not yet ended
  std::list<std::thread> workers GUARDED_BY(mutex);
  std::list<std::thread> retired GUARDED_BY(mutex);  // left their loop, to be joined
  std::size_t idle GUARDED_BY(mutex) = 0;  // workers waiting for work
  std::atomic<bool> shutdownBegan{false};      // shuttingDown, readable without the lock

  // The worker thread's loop: runs pending tasks until none is left and it is not kept.
  void work();
  // Moves the calling worker's thread to `retired`.
  void retireLocked() REQUIRES(mutex);
};

namespace {
// The runtime whose worker the calling thread is, to catch a shutdown that would wait for itself.
thread_local const void* workerOf = nullptr;
}  // namespace

void RealRuntime::Tasks::retireLocked() {
  const auto self = std::this_thread::get_id();
  for (auto it = workers.begin(); it != workers.end(); ++it) {
    if (it->get_id() == self) {
      retired.splice(retired.end(), workers, it);
      return;
    }
  }
  // Shutdown already took the list and joins this thread itself.
}

void RealRuntime::Tasks::work() {
  workerOf = this;
  UniqueMutexLock lock(mutex);
  for (;;) {
    if (pending.empty()) {
      if (shuttingDown || idle >= kIdleWorkersKept) {
        retireLocked();
        return;
      }
      ++idle;
      wake.wait(lock.native(), [this]() REQUIRES(mutex) { return !pending.empty() || shuttingDown; });
      --idle;
      continue;
    }
    Pending next = std::move(pending.front());
    pending.pop_front();
    lock.unlock();
    nameThisThread(next.name);
    next.body(*next.task);
    next.body = nullptr;  // what the body captured goes before the task counts as ended
    lock.lock();
    live.remove(next.task);
    // Ended under the lock, so that a task started once this one is seen ended finds this worker
    // idle (it counts itself idle before it lets the lock go) instead of starting a thread.
    next.task->markFinished();
  }
}

RealRuntime::RealRuntime(MainLoop& mainLoop)
    : mainLoop_(mainLoop), tasks_(std::make_unique<Tasks>()) {}

RealRuntime::~RealRuntime() { shutdown(); }

void RealRuntime::shutdown() {
  PINDREL_DCHECK(workerOf != tasks_.get(), "Runtime::shutdown from one of its own tasks");
  std::list<std::thread> threads;
  {
    MutexLock lock(tasks_->mutex);
    tasks_->shuttingDown = true;
    tasks_->shutdownBegan = true;
    for (const auto& task : tasks_->live) task->cancel();
    threads.splice(threads.end(), tasks_->workers);
    threads.splice(threads.end(), tasks_->retired);
  }
  tasks_->wake.notify_all();
  // Workers run what is still pending (cancelled), then leave; a task they would start is refused.
  for (auto& thread : threads) thread.join();
}

bool RealRuntime::isShuttingDown() const { return tasks_->shutdownBegan; }

const Clock& RealRuntime::clock() const { return systemClock(); }

std::unique_ptr<SerialQueue> RealRuntime::makeQueue(std::string label) {
  return makeRealQueue(std::move(label));
}

std::shared_ptr<Task> RealRuntime::startTask(std::string name, TaskBody body) {
  auto task = std::make_shared<RealTask>();
  std::list<std::thread> retired;
  {
    MutexLock lock(tasks_->mutex);
    if (tasks_->shuttingDown) return refusedTask();
    retired.swap(tasks_->retired);
    tasks_->live.push_back(task);
    tasks_->pending.push_back({task, std::move(body), std::move(name)});
    // Idle workers already woken still count as idle until they take their task.
    if (tasks_->idle >= tasks_->pending.size()) {
      tasks_->wake.notify_one();
    } else {
      Tasks* tasks = tasks_.get();
      tasks_->workers.emplace_back([tasks] { tasks->work(); });
    }
  }
  // These threads have left their loop; joining them takes no time.
  for (auto& thread : retired) thread.join();
  return task;
}

// ---------------------------------------------------------------------------------------------
// Command-line loop

struct CommandLineLoop::State {
  TimedWorkList work;
  std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<int> exitCode{0};
};

CommandLineLoop::CommandLineLoop() : state_(std::make_unique<State>()) {}
CommandLineLoop::~CommandLineLoop() = default;

void CommandLineLoop::async(Work work) { state_->work.push(std::move(work)); }

void CommandLineLoop::asyncAfter(Duration delay, Work work) {
  state_->work.pushAfter(delay, std::move(work));
}

bool CommandLineLoop::isCurrent() const {
  return std::this_thread::get_id() == state_->mainThread;
}

int CommandLineLoop::run() {
  PINDREL_DCHECK(isCurrent(), "CommandLineLoop::run off the main thread");
  state_->work.run();
  return state_->exitCode;
}

void CommandLineLoop::quit(int code) {
  state_->exitCode = code;
  state_->work.stop();
}

}  // namespace pindrel::platform
