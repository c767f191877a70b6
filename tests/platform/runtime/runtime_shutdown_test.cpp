// The shutdown contract, held by the real and the virtual runtime alike: each case runs on both.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/runtime/dispatch.h"
#include "platform/runtime/virtual_time.h"

namespace pindrel::platform {
namespace {

using namespace std::chrono_literals;

// Member order matters: members are destroyed in reverse, so the runtime goes before the loop it
// was built on. For the virtual runtime the loop stays null.
struct RuntimeUnderTest {
  std::unique_ptr<CommandLineLoop> loop;  // the real runtime's main loop
  std::unique_ptr<Runtime> runtime;
};

using MakeRuntime = std::function<RuntimeUnderTest()>;

struct RuntimeKind {
  const char* name;
  MakeRuntime make;
};

const RuntimeKind kKinds[] = {
    {"real",
     [] {
       // The runtime is built on *loop. Moving the unique_ptr leaves the loop itself at the same
       // address, so a reference to it stays valid.
       auto loop = std::make_unique<CommandLineLoop>();
       auto runtime = std::make_unique<RealRuntime>(*loop);
       return RuntimeUnderTest{std::move(loop), std::move(runtime)};
     }},
    {"virtual", [] { return RuntimeUnderTest{nullptr, std::make_unique<VirtualRuntime>()}; }},
};

class RuntimeShutdownTest : public ::testing::TestWithParam<RuntimeKind> {
 protected:
  // Must stay above the reference below, which is initialised from it. Each test gets a fresh
  // runtime, so one test's shutdown cannot touch another.
  RuntimeUnderTest under = GetParam().make();
  Runtime& runtime = *under.runtime;

  // Waits on real time for a task's body to reach a point (both runtimes run bodies on threads).
  static void waitFor(const std::atomic<bool>& flag) {
    while (!flag) std::this_thread::sleep_for(1ms);
  }
};

TEST_P(RuntimeShutdownTest, ATaskThatStartsATaskWhileShuttingDownDoesNotHangAndIsRefused) {
  std::atomic<bool> asleep{false};
  std::atomic<bool> innerRan{false};
  std::shared_ptr<Task> inner;
  std::mutex innerMutex;
  auto outer = runtime.startTask("outer", [&](TaskContext& context) {
    asleep = true;
    // Long enough that only the cancel from shutdown ends it, which puts the inner start after
    // shutdown has begun.
    context.sleepFor(1h);
    // What the finishing of a recording does: kick an upload on its way out.
    auto started = runtime.startTask("inner", [&](TaskContext&) { innerRan = true; });
    std::lock_guard lock(innerMutex);
    inner = started;
  });
  // Without this wait shutdown could come before the body has run, and inner could still be null.
  waitFor(asleep);

  runtime.shutdown();

  EXPECT_TRUE(outer->isFinished());
  std::lock_guard lock(innerMutex);
  // A refused start still hands back a task, already cancelled and finished, so callers need no
  // null check.
  ASSERT_NE(inner, nullptr);
  EXPECT_TRUE(inner->isCancelled());
  EXPECT_TRUE(inner->isFinished());
  EXPECT_FALSE(innerRan);
}

TEST_P(RuntimeShutdownTest, ShutdownCancelsEveryTaskAndReturnsOnceEachHasEnded) {
  constexpr int kTasks = 6;
  std::atomic<int> asleep{0};
  std::atomic<int> wokenByCancel{0};
  std::atomic<int> ended{0};
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(runtime.startTask("sleeper", [&](TaskContext& context) {
      ++asleep;
      // sleepFor returns false when a cancel cut it short, so this counts the wakes that shutdown
      // caused.
      if (!context.sleepFor(1h)) ++wokenByCancel;
      std::this_thread::sleep_for(5ms);  // work after the wake that shutdown must wait for
      ++ended;
    }));
  }
  while (asleep < kTasks) std::this_thread::sleep_for(1ms);

  runtime.shutdown();

  // ended is raised after the 5 ms of late work, so 6 here shows that shutdown waited for whole
  // bodies, not just for their wakes.
  EXPECT_EQ(ended, kTasks);
  EXPECT_EQ(wokenByCancel, kTasks);
  for (const auto& task : tasks) EXPECT_TRUE(task->isFinished());
}

TEST_P(RuntimeShutdownTest, NothingStartsAfterShutdownAndASecondShutdownReturnsAtOnce) {
  EXPECT_FALSE(runtime.isShuttingDown());
  runtime.shutdown();
  EXPECT_TRUE(runtime.isShuttingDown());
  std::atomic<bool> ran{false};
  auto task = runtime.startTask("late", [&](TaskContext&) { ran = true; });
  EXPECT_TRUE(task->isCancelled());
  EXPECT_TRUE(task->isFinished());
  // Cancelling a finished task and shutting down twice must both return without blocking.
  task->cancel();
  runtime.shutdown();
  // Gives a body that was started by mistake time to show itself.
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(BothRuntimes, RuntimeShutdownTest, ::testing::ValuesIn(kKinds),
                         [](const auto& kind) { return std::string(kind.param.name); });

TEST(RealRuntimeWorkersTest, ATaskStartedAfterAnotherEndedRunsOnTheSameThread) {
  CommandLineLoop loop;
  RealRuntime runtime(loop);
  std::set<std::thread::id> threads;
  for (int turn = 0; turn < 20; ++turn) {
    // Written by the worker and read here only after isFinished, so the wait also keeps the body
    // from outliving this local.
    std::thread::id ranOn;
    auto task = runtime.startTask("turn", [&](TaskContext&) { ranOn = std::this_thread::get_id(); });
    while (!task->isFinished()) std::this_thread::sleep_for(1ms);
    threads.insert(ranOn);
  }
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST(RealRuntimeWorkersTest, TasksRunSideBySideEachOnAThreadOfItsOwn) {
  CommandLineLoop loop;
  RealRuntime runtime(loop);
  constexpr int kTasks = 8;  // more than the idle workers kept
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  std::mutex mutex;
  std::set<std::thread::id> threads;
  for (int i = 0; i < kTasks; ++i) {
    runtime.startTask("side", [&](TaskContext&) {
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      ++waiting;
      while (!release) std::this_thread::sleep_for(1ms);
    });
  }
  // Every body runs at once: none waits for a worker another one holds.
  while (waiting < kTasks) std::this_thread::sleep_for(1ms);
  // Must come before shutdown: the bodies loop on release and do not look at cancellation, so
  // shutdown would wait for them forever.
  release = true;
  runtime.shutdown();
  // Read without the mutex, since shutdown has returned and no body is left to insert.
  EXPECT_EQ(threads.size(), static_cast<std::size_t>(kTasks));
}

}  // namespace
}  // namespace pindrel::platform
