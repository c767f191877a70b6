// The Qt-driven main loop keeps the platform loop's ordering contract on real time. Only the
// order is checked, never how long anything took.

#include "ui/qt_main_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/qt/qt_app.h"

namespace pindrel::ui {
namespace {

using namespace std::chrono_literals;

class QtMainLoopTest : public ::testing::Test {
 protected:
  QtMainLoopTest() { testing::qtApp(); }
  QtMainLoop loop{platform::systemClock()};
  std::string trace;
};

TEST_F(QtMainLoopTest, PostedWorkRunsInOrderOnTheMainThread) {
  EXPECT_TRUE(loop.isCurrent());
  bool onMain = false;
  loop.post([&] { trace += "1"; });
  loop.post([&] {
    trace += "2";
    loop.post([&] { trace += "4"; });
  });
  std::thread other([&] {
    onMain = loop.isCurrent();
    loop.post([&] { trace += "3"; });
  });
  other.join();
  EXPECT_FALSE(onMain);
  EXPECT_TRUE(testing::spinUntil([&] { return trace.size() == 4; }));
  // "3" comes from another thread after "1" and "2" were posted.
  EXPECT_EQ(trace, "1234");
}

TEST_F(QtMainLoopTest, DelayedWorkRunsByDueTimeAndTiesInTheOrderGiven) {
  // "c" is due long after "x" so that a thread slow to start on a busy machine
  // cannot post "x" after "c" is due; what is tested is the order, not the timing.
  loop.postAfter(400ms, [&] { trace += "c"; });
  loop.postAfter(20ms, [&] { trace += "a"; });
  loop.postAfter(20ms, [&] { trace += "b"; });
  loop.post([&] { trace += "0"; });
  std::thread other([&] { loop.postAfter(40ms, [&] { trace += "x"; }); });
  other.join();
  EXPECT_TRUE(testing::spinUntil([&] { return trace.size() == 5; }));
  EXPECT_EQ(trace, "0abxc");
}

TEST_F(QtMainLoopTest, PlatformTimersTickOnIt) {
  int ticks = 0;
  {
    platform::Timer timer(loop, platform::systemClock(), 10ms, [&] { ++ticks; });
    EXPECT_TRUE(testing::spinUntil([&] { return ticks >= 3; }));
  }
  const int atCancel = ticks;
  testing::spinFor(50ms);
  EXPECT_EQ(ticks, atCancel);
}

TEST_F(QtMainLoopTest, WorkPendingWhenTheLoopGoesIsDropped) {
  bool ran = false;
  {
    QtMainLoop shortLived(platform::systemClock());
    shortLived.post([&] { ran = true; });
    shortLived.postAfter(1ms, [&] { ran = true; });
  }
  testing::spinFor(30ms);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace pindrel::ui
