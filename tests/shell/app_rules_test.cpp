/*
 * Checks the shell's decision functions by plain calls with fixed arguments, so no window, tray or
 * bus is set up. The first three tests each walk a table that holds all six phases and compare the
 * answers with the row, naming the phase when one differs. The last test compares whole strings,
 * separators included.
 */
#include "shell/app_rules.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using model::Phase;

// With all three flags off the phase decides alone. The last three rows then keep the phase at
// ready and raise one flag at a time, so each flag must be enough by itself to turn accessory into
// regular.
TEST(AppRulesTest, DockRuleIsAccessoryOnlyWhenNothingAsksForTheTaskbar) {
  struct Case {
    Phase phase;
    bool panel, always, hidden;
    DockPolicy policy;
  };
  const Case cases[] = {
      {Phase::ready, false, false, false, DockPolicy::accessory},
      {Phase::done, false, false, false, DockPolicy::accessory},
      {Phase::setup, false, false, false, DockPolicy::accessory},
      {Phase::recording, false, false, false, DockPolicy::regular},
      {Phase::paused, false, false, false, DockPolicy::regular},
      {Phase::finishing, false, false, false, DockPolicy::regular},
      {Phase::ready, true, false, false, DockPolicy::regular},
      {Phase::ready, false, true, false, DockPolicy::regular},
      {Phase::ready, false, false, true, DockPolicy::regular},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dockPolicy(c.phase, c.panel, c.always, c.hidden), c.policy)
        << model::phaseName(c.phase) << c.panel << c.always << c.hidden;
  }
}

TEST(AppRulesTest, StartQuitAndTrayFollowThePhase) {
  struct Case {
    Phase phase;
    bool loginShows;
    QuitStep quit;
    TrayPhase tray;
  };
  const Case cases[] = {
      {Phase::setup, true, QuitStep::endNow, TrayPhase::idle},
      {Phase::ready, false, QuitStep::endNow, TrayPhase::idle},
      {Phase::done, false, QuitStep::endNow, TrayPhase::idle},
      {Phase::recording, false, QuitStep::stopThenWait, TrayPhase::recording},
      {Phase::paused, false, QuitStep::stopThenWait, TrayPhase::paused},
      {Phase::finishing, false, QuitStep::wait, TrayPhase::finishing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::phaseName(c.phase));
    EXPECT_TRUE(showPanelAtStart(false, c.phase)) << "a user's launch always shows the panel";
    // A start at login shows the panel in the setup phase and in no other row.
    EXPECT_EQ(showPanelAtStart(true, c.phase), c.loginShows);
    EXPECT_EQ(quitStep(c.phase), c.quit);
    EXPECT_EQ(trayPhase(c.phase), c.tray);
  }
}

// The two answers are not opposites: setup gives false for both, so neither can be worked out by
// negating the other.
TEST(AppRulesTest, AnUpdateWaitsWhileARecordingRunsAndInstallsOnceItHasEnded) {
  struct Case {
    Phase phase;
    bool inProgress, ended;
  };
  const Case cases[] = {
      {Phase::setup, false, false},  // no recording ran: nothing is held for it either
      {Phase::ready, false, true},     {Phase::done, false, true},
      {Phase::recording, true, false}, {Phase::paused, true, false},
      {Phase::finishing, true, false},  // its upload still runs
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(model::phaseName(c.phase));
    EXPECT_EQ(recordingInProgress(c.phase), c.inProgress);
    EXPECT_EQ(recordingHasEnded(c.phase), c.ended);
  }
}

TEST(AppRulesTest, BannerNamesTheDistributionAndTheKernel) {
  EXPECT_EQ(systemDescription("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18"),
            "Debian GNU/Linux 12 (bookworm), Linux 6.1.0-18");
  // The value may come without quotes, and an empty kernel release drops the whole ", Linux ..."
  // ending.
  EXPECT_EQ(systemDescription("PRETTY_NAME=Arch\n", ""), "Arch");
  // Without a PRETTY_NAME the distribution falls back to "Linux", hence the doubled word.
  EXPECT_EQ(systemDescription("", "6.1"), "Linux, Linux 6.1");
  EXPECT_EQ(banner("1.2", "Debian 12, Linux 6.1", true, "/opt/p"),
            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 Pindrel Recorder 1.2 started \u00B7 Debian 12, "
            "Linux 6.1 \u00B7 at login \u00B7 /opt/p");
  EXPECT_EQ(banner("dev", "Debian", false, "/p"),
            "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 Pindrel Recorder dev started \u00B7 Debian \u00B7 /p");
}

}  // namespace
}  // namespace pindrel::shell
