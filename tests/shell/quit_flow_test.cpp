// The quit on virtual time: the stop, the wait for the finishing, its 20 s bound, entered once.

#include "shell/quit_flow.h"

#include <gtest/gtest.h>

#include "platform/runtime/virtual_time.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;
using model::Phase;

class QuitFlowTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  Phase phase = Phase::ready;
  std::string trace;
  QuitFlow quit{time.mainLoop(), QuitFlow::Hooks{[this] { return phase; },
                                                 [this] {
                                                   trace += "stop;";
                                                   phase = Phase::finishing;
                                                 },
                                                 [this] { trace += "release;"; },
                                                 [this] { trace += "end;"; }}};
};

TEST_F(QuitFlowTest, WithNothingRecordingItEndsAtOnce) {
  for (Phase idle : {Phase::setup, Phase::ready, Phase::done}) {
    QuitFlowTest::trace.clear();
    phase = idle;
    QuitFlow once{time.mainLoop(), QuitFlow::Hooks{[this] { return phase; }, [this] { trace += "stop;"; },
                                                   [this] { trace += "release;"; }, [this] { trace += "end;"; }}};
    once.request();
    EXPECT_EQ(trace, "release;end;") << model::phaseName(idle);
  }
}

TEST_F(QuitFlowTest, DuringARecordingItStopsOnceAndWaitsForTheFinishing) {
  phase = Phase::recording;
  quit.request();
  EXPECT_EQ(trace, "release;stop;");
  EXPECT_TRUE(quit.quitting());
  time.advance(5s);
  quit.request();  // a second request during the wait: no second stop, no second wait
  time.advance(2s);
  EXPECT_EQ(trace, "release;stop;");
  phase = Phase::done;  // the finishing is over
  time.advance(200ms);
  EXPECT_EQ(trace, "release;stop;end;");
  time.advance(30s);
  EXPECT_EQ(trace, "release;stop;end;") << "ended once";
}

TEST_F(QuitFlowTest, AFinishingThatDoesNotEndIsWaitedForTwentySeconds) {
  phase = Phase::finishing;  // a stopped recording's upload still runs
  quit.request();
  EXPECT_EQ(trace, "release;") << "nothing to stop";
  time.advance(19900ms);
  EXPECT_EQ(trace, "release;");
  time.advance(200ms);
  EXPECT_EQ(trace, "release;end;");
}

TEST_F(QuitFlowTest, PausedIsStoppedToo) {
  phase = Phase::paused;
  quit.request();
  phase = Phase::ready;
  time.advance(100ms);
  EXPECT_EQ(trace, "release;stop;end;");
}

}  // namespace
}  // namespace pindrel::shell
