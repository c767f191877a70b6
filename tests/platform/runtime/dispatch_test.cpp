/*
 * Tests queues, timers, tasks and the main loop in two settings: on VirtualRuntime, where advance
 * moves the clock and runs what falls due, and in real time. Work in both appends steps to a
 * Trace, whose order the tests compare. Virtual results are exact to the instant, while the
 * real-time tests use an empty sync or a spin loop to learn that earlier work has run.
 */
#include "platform/runtime/dispatch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "platform/runtime/virtual_time.h"

namespace pindrel::platform {
namespace {

using namespace std::chrono_literals;

// A trace of events, appended from any thread.
class Trace {
 public:
  void add(const std::string& step) {
    std::lock_guard lock(mutex_);
    if (!text_.empty()) text_ += ' ';
    text_ += step;
  }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

class VirtualTimeTest : public ::testing::Test {
 protected:
  VirtualRuntime time;  // first member: destroyed last
  std::unique_ptr<SerialQueue> audio = time.makeQueue("audio");
  std::unique_ptr<SerialQueue> upload = time.makeQueue("upload");
  Trace trace;

  double secondsNow() const {
    return std::chrono::duration<double>(time.clock().steadyNow() - start).count();
  }
  // Read after time exists, since members initialise in declaration order; secondsNow counts from
  // here.
  SteadyTime start = time.clock().steadyNow();

  // Adding 0.5 before the cut to int rounds to the nearest second, so 99.9999 gives "100".
  std::string at() const { return std::to_string(static_cast<int>(secondsNow() + 0.5)); }
};

TEST_F(VirtualTimeTest, SixHundredSecondChainOfTimersSleepsAndHopsRunsInOrderAtOnce) {
  auto realStart = std::chrono::steady_clock::now();

  // A task that sleeps 20 s at a time (a heartbeat), hopping to a queue and back to main.
  auto heartbeat = time.startTask("heartbeat", [&](TaskContext& ctx) {
    while (ctx.sleepFor(20s)) {
      std::string stamp = at();
      // stamp is copied into both closures because they may run after this round's variable is
      // gone; the trace then shows the wake-up time, not the time of a hop.
      audio->async([&, stamp] {
        time.mainLoop().post([&, stamp] { trace.add("beat@" + stamp); });
      });
      // Ends the task after five beats, at 20 to 100 s; the last one has already been queued.
      if (stamp == "100") break;
    }
  });
  // A repeating timer on a queue every 150 s.
  Timer reconcile(*upload, time.clock(), 150s, [&] { trace.add("reconcile@" + at()); });
  // A delayed item at 590 s that posts back to main after a further 10 s.
  audio->asyncAfter(590s, [&] {
    trace.add("late@" + at());
    // Due at 590 + 10 = 600 s, the same instant as the fourth reconcile tick. advance(600s)
    // includes work due at its very end, so both appear.
    time.mainLoop().postAfter(10s, [&] { trace.add("end@" + at()); });
  });

  time.advance(600s);

  EXPECT_EQ(trace.text(),
            "beat@20 beat@40 beat@60 beat@80 beat@100 reconcile@150 reconcile@300 "
            "reconcile@450 late@590 reconcile@600 end@600");
  EXPECT_TRUE(heartbeat->isFinished());
  EXPECT_DOUBLE_EQ(secondsNow(), 600.0);
  // Far below the 600 s a real wait would take, and far above what a loaded machine needs.
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, 60s);
}

TEST_F(VirtualTimeTest, NothingRunsBeforeItsTime) {
  audio->asyncAfter(10s, [&] { trace.add("a"); });
  time.advance(9s);
  EXPECT_EQ(trace.text(), "");
  time.advance(1s);
  EXPECT_EQ(trace.text(), "a");
}

TEST_F(VirtualTimeTest, ItemsDueAtTheSameInstantKeepTheirOrderAcrossQueues) {
  audio->asyncAfter(5s, [&] { trace.add("1"); });
  time.mainLoop().postAfter(5s, [&] { trace.add("2"); });
  audio->asyncAfter(5s, [&] { trace.add("3"); });
  time.advance(5s);
  // Each instant's work settles before the next event fires, so the three stay in order.
  EXPECT_EQ(trace.text(), "1 2 3");
}

TEST_F(VirtualTimeTest, CancellingASleepingTaskWakesItAtOnce) {
  // -1 stands for not yet set; a cancelled sleep stores 0 and a full one 1.
  std::atomic<int> outcome{-1};
  auto task = time.startTask("sleeper", [&](TaskContext& ctx) { outcome = ctx.sleepFor(300s); });
  time.advance(10s);
  task->cancel();
  time.runUntilIdle();
  EXPECT_EQ(outcome, 0);
  EXPECT_TRUE(task->isFinished());
  // The clock still stands at 10 s, so the 300 s sleep was ended by the cancel and not by time
  // passing.
  EXPECT_DOUBLE_EQ(secondsNow(), 10.0);
}

TEST_F(VirtualTimeTest, SleepAfterCancelReturnsFalseWithoutWaiting) {
  // Starts as true so that false can come from nowhere but the second sleep.
  std::atomic<bool> second{true};
  auto task = time.startTask("t", [&](TaskContext& ctx) {
    ctx.sleepFor(1s);
    second = ctx.sleepFor(1000s);
  });
  task->cancel();
  time.runUntilIdle();
  EXPECT_FALSE(second);
}

TEST_F(VirtualTimeTest, DestroyedTimerNeverTicksAgain) {
  int ticks = 0;
  auto timer = std::make_unique<Timer>(time.mainLoop(), time.clock(), 1s, [&] { ++ticks; });
  time.advance(3s);
  EXPECT_EQ(ticks, 3);
  timer.reset();
  time.advance(10s);
  EXPECT_EQ(ticks, 3);
}

TEST_F(VirtualTimeTest, TimerCancelledFromItsOwnTickStops) {
  int ticks = 0;
  std::unique_ptr<Timer> timer;
  timer = std::make_unique<Timer>(time.mainLoop(), time.clock(), 1s, [&] {
    // The callback reaches the timer through the variable declared above, which is filled in
    // before the first tick because time moves in advance below.
    if (++ticks == 2) timer->cancel();
  });
  time.advance(10s);
  EXPECT_EQ(ticks, 2);
}

TEST_F(VirtualTimeTest, SyncFromAnotherQueueWaitsForTheWork) {
  int value = 0;
  audio->async([&] {
    upload->sync([&] { value = 42; });
    trace.add(std::to_string(value));
  });
  time.runUntilIdle();
  EXPECT_EQ(trace.text(), "42");
}

TEST_F(VirtualTimeTest, WallClockFollowsSteadyAndCanBeShiftedAlone) {
  WallTime wall0 = time.clock().wallNow();
  time.advance(60s);
  EXPECT_EQ(time.clock().wallNow() - wall0, 60s);
  // Wall time now differs from wall0 by 60 - 3600 = -3540 s, while steady time stays at 60 s.
  time.shiftWallClock(-3600s);
  EXPECT_EQ(time.clock().wallNow() - wall0, 60s - 3600s);
  EXPECT_DOUBLE_EQ(secondsNow(), 60.0);
}

TEST(RealQueueTest, RunsInOrderAndNothingBeforeItsTime) {
  auto queue = makeRealQueue("q");
  Trace trace;
  queue->asyncAfter(1h, [&] { trace.add("late"); });  // never due within the test
  queue->async([&] { trace.add("a"); });
  queue->async([&] { trace.add("b"); });
  // An empty sync works as a barrier: it returns once the work queued before it has run.
  queue->sync([] {});
  EXPECT_EQ(trace.text(), "a b");
  std::atomic<bool> isCurrent{false};
  queue->sync([&] { isCurrent = queue->isCurrent(); });
  EXPECT_TRUE(isCurrent);
  EXPECT_FALSE(queue->isCurrent());
}

TEST(RealQueueTest, LazilyQueuedWorkRunsInItsPlaceWhenTheQueueRunsLaterWork) {
  // Declared outside the block because the queue's destruction still runs work that appends to it.
  Trace trace;
  {
    auto queue = makeRealQueue("q");
    queue->async([&] { trace.add("a"); });
    queue->asyncLazily([&] { trace.add("b"); });
    queue->async([&] { trace.add("c"); });
    queue->sync([] {});
    EXPECT_EQ(trace.text(), "a b c");
    queue->asyncLazily([&] { trace.add("d"); });
    queue->sync([] {});
    EXPECT_EQ(trace.text(), "a b c d") << "a sync runs it";
    queue->asyncAfter(1ms, [&] { trace.add("f"); });
    queue->asyncLazily([&] { trace.add("e"); });
    while (trace.text().find('f') == std::string::npos) std::this_thread::yield();
    EXPECT_EQ(trace.text(), "a b c d e f") << "delayed work coming due runs it first";
    queue->asyncLazily([&] { trace.add("g"); });
  }
  EXPECT_NE(trace.text().find('g'), std::string::npos) << "and the queue's end runs it";
}

TEST(RealQueueTest, PendingWorkRunsBeforeTheQueueGoes) {
  std::atomic<int> ran{0};
  {
    auto queue = makeRealQueue("q");
    for (int i = 0; i < 100; ++i) queue->async([&] { ++ran; });
  }
  EXPECT_EQ(ran, 100);
}

#ifndef NDEBUG
TEST(RealQueueDeathTest, SyncFromTheQueueItselfIsCaught) {
  // This style runs the test binary afresh for the dying child instead of just forking, which
  // suits a statement that brings threads into play.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto queue = makeRealQueue("q");
        queue->sync([&] { queue->sync([] {}); });
      },
      "sync called from its own queue");
}
#endif

TEST(CommandLineLoopTest, RunsPostedWorkUntilQuit) {
  CommandLineLoop loop;
  RealRuntime runtime(loop);
  Trace trace;
  EXPECT_TRUE(loop.isMainThread());
  auto queue = runtime.makeQueue("worker");
  queue->async([&] {
    loop.post([&] { trace.add("posted"); });
    loop.postAfter(5ms, [&] {
      trace.add("quit");
      loop.quit(3);
    });
  });
  // Blocks the test thread while the loop runs the posted work; the value given to quit, 3, is
  // what run returns.
  EXPECT_EQ(loop.run(), 3);
  EXPECT_EQ(trace.text(), "posted quit");
}

TEST(RealRuntimeTest, CancelWakesARealSleep) {
  CommandLineLoop loop;
  RealRuntime runtime(loop);
  std::atomic<int> outcome{-1};
  auto task = runtime.startTask("t", [&](TaskContext& ctx) { outcome = ctx.sleepFor(3600s); });
  // The cancel may land before the sleep has begun or during it; either way sleepFor has to return
  // false, long before the hour is over.
  task->cancel();
  while (!task->isFinished()) std::this_thread::yield();
  EXPECT_EQ(outcome, 0);
}

}  // namespace
}  // namespace pindrel::platform
