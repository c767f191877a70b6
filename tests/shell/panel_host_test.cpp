// The panel's host: the view follows what the model publishes, and each control runs its one
// call on the model (or hands it on to the menus, the mover and the account).

#include "shell/panel_host.h"

#include <gtest/gtest.h>

#include "panel/panel_rules.h"
#include "shell/panel_fixture.h"

namespace pindrel::shell::testing {
namespace {

using model::Phase;
using panel::PanelAction;
using panel::Screen;

// The host is attached in the constructor's body, when `view` and the base fixture's fakes already
// exist; attach() also starts the model.
class PanelHostTest : public PanelFixture {
 protected:
  PanelHostTest() { attach(view); }
  // The host hands changes to the view through Qt's event loop, so the events must be processed
  // first or the state from before the last action would be read.
  Screen shown() {
    settle();
    return panel::screenFor(view.state());
  }
  // A recording started from the ready screen's button, under way.
  void record() {
    // The start needs a little virtual time before the phase is recording. The closing events()
    // call empties the trace, so that a test compares only what happens after the start.
    host->run(PanelAction::record);
    advance(100ms);
    ASSERT_EQ(model->phase().get(), Phase::recording);
    events();
  }
  panel::PanelView view;
};

// Walks one recording through ready, recording, paused, finishing and done. The model is checked
// right after each action, as it changes at once; the view is checked only after settle() or
// shown().
TEST_F(PanelHostTest, TheViewFollowsARecordingFromStartToDoneAndTheControlsDriveIt) {
  EXPECT_EQ(shown(), Screen::ready);
  record();
  EXPECT_EQ(shown(), Screen::recording);
  EXPECT_EQ(view.state().title, model->title().get());

  host->run(PanelAction::togglePause);
  EXPECT_EQ(model->phase().get(), Phase::paused);
  // Pausing does not change the screen; only the phase in the view's state tells the two apart.
  EXPECT_EQ(shown(), Screen::recording);
  EXPECT_EQ(view.state().phase, Phase::paused);
  host->run(PanelAction::togglePause);
  EXPECT_EQ(model->phase().get(), Phase::recording);

  host->run(PanelAction::toggleMute);
  EXPECT_TRUE(model->muted().get());
  settle();
  EXPECT_TRUE(view.state().muted);

  advance(2s);
  settle();
  EXPECT_EQ(view.state().seconds, model->seconds().get());
  EXPECT_GT(view.state().seconds, 0);

  host->run(PanelAction::stop);
  EXPECT_TRUE(trace.has("recording finish: Stop pressed keep=yes tail=0ms"));
  EXPECT_EQ(shown(), Screen::finishing);

  // The fake recording finishes only when told to, which is why the finishing screen could be
  // checked before this. Running until idle then lets the model take in the saved file and reach
  // done.
  last().complete(home.home() / "Pindrel Recordings" / "call.mp4");
  time.runUntilIdle();
  EXPECT_EQ(shown(), Screen::done);
  ASSERT_TRUE(view.state().lastSaved);
  events();
  host->run(PanelAction::donePrimary);
  host->run(PanelAction::donePrimary);  // each press reveals the file again
  EXPECT_EQ(events(), (std::vector<std::string>{"reveal file call.mp4", "reveal file call.mp4"}));

  // Closing does two things: it returns the model to ready and asks for the panel to be hidden.
  host->run(PanelAction::closeDone);
  EXPECT_EQ(model->phase().get(), Phase::ready);
  EXPECT_EQ(events(), std::vector<std::string>{"panel hide"});
  EXPECT_EQ(shown(), Screen::ready);
}

TEST_F(PanelHostTest, TheLevelsReachTheViewAsTheModelPublishesThem) {
  model->setPanelVisible(true);  // levels come from the recording only while the panel shows
  record();
  last().hear(0.2f);
  advance(200ms);
  // Makes sure that a level really arrived; otherwise the comparisons below could pass with zero
  // on both sides.
  ASSERT_GT(model->callLevel().get(), 0.0f);
  settle();
  EXPECT_EQ(view.state().callLevel, model->callLevel().get());
  EXPECT_EQ(view.state().micLevel, model->micLevel().get());
}

TEST_F(PanelHostTest, TheAccountsAddressReachesTheStatusLine) {
  // The address is published by the fixture and not by the model, so this covers the host's second
  // source of changes.
  email = std::optional<std::string>("ana@example.com");
  settle();
  EXPECT_EQ(view.state().accountEmail, std::optional<std::string>("ana@example.com"));
}

// The two actions differ only in the reason passed on. Both keep the recording and both ask for a
// tail of zero.
TEST_F(PanelHostTest, StopsFromTheControlsAndTheBannerAreTheUsersAndCutNothing) {
  const struct {
    PanelAction action;
    std::string finish;
  } cases[] = {
      {PanelAction::stop, "recording finish: Stop pressed keep=yes tail=0ms"},
      {PanelAction::stopNow, "recording finish: Stop pressed after the call ended keep=yes tail=0ms"},
  };
  for (const auto& c : cases) {
    record();
    host->run(c.action);
    EXPECT_TRUE(trace.has(c.finish)) << c.finish;
    EXPECT_EQ(model->phase().get(), Phase::finishing);
    // Completing and closing bring the model back to ready, so that the next case can record
    // again.
    last().complete(home.home() / "a.m4a");
    time.runUntilIdle();
    host->run(PanelAction::closeDone);
  }
}

// With an offer, both actions start a recording of the call. Once the offer is gone, "always
// record calls" must neither start one nor switch automatic recording on, as the third case shows.
TEST_F(PanelHostTest, AnOfferedCallIsAcceptedOnlyWhileItIsStillOffered) {
  const struct {
    const char* name;
    PanelAction action;
    bool offered;
    bool startsACall;
    bool autoRecordAfter;
  } cases[] = {
      {"record button", PanelAction::record, true, true, false},
      {"always record calls", PanelAction::statusAlwaysRecord, true, true, true},
      {"always record calls, offer gone", PanelAction::statusAlwaysRecord, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second case switches this on, so it is reset before each case.
    model->setAutoRecord(false);
    if (c.offered) model->setCallOffer(zoomCall());
    events();
    host->run(c.action);
    EXPECT_FALSE(model->callOffer().get().has_value()) << "cleared before the start";
    EXPECT_EQ(model->autoRecord().get(), c.autoRecordAfter);
    const auto happened = events();
    // A start for a call is recognised by its meeting request: a trace line that begins with
    // "meeting race: " and names an app. The rfind with position 0 is a test for the beginning of
    // the line.
    const bool askedForMeeting =
        std::any_of(happened.begin(), happened.end(), [](const std::string& line) {
          return line.rfind("meeting race: ", 0) == 0 && line.find(" by app ") != std::string::npos;
        });
    EXPECT_EQ(askedForMeeting, c.startsACall);
    advance(3s);
    // A recording left running would spoil the next case, so it is dropped here; the case without
    // an offer may have none.
    if (model->recording()) {
      host->run(PanelAction::statusDontRecord);
      time.runUntilIdle();
    }
  }
}

TEST_F(PanelHostTest, NotNowDismissesTheOfferAndHidesThePanel) {
  model->setCallOffer(zoomCall());
  events();
  host->run(PanelAction::statusNotNow);
  EXPECT_FALSE(model->callOffer().get().has_value());
  EXPECT_EQ(events(), std::vector<std::string>{"panel hide"});
}

TEST_F(PanelHostTest, ControlsBeyondTheModelAreHandedOn) {
  const struct {
    PanelAction action;
    std::vector<std::string> trace;
  } cases[] = {
      {PanelAction::more, {"hook main menu"}},
      {PanelAction::hide, {"panel hide"}},
      {PanelAction::chooseSource, {"hook source menu"}},
      {PanelAction::statusChooseSource, {"hook source menu"}},
      {PanelAction::statusConnect, {"hook connect"}},
      {PanelAction::moveToApplications, {"hook move"}},
      {PanelAction::moveNotNow, {"hook decline for now"}},
      {PanelAction::moveDontAskAgain, {"hook decline for good"}},
  };
  for (const auto& c : cases) {
    // Three of the actions withdraw the offer, so it is made anew for each case. The other five
    // must leave it standing, which the last check in the loop covers.
    model->setMoveOffer(true);
    events();
    host->run(c.action);
    EXPECT_EQ(events(), c.trace) << c.trace.front();
    const bool moveAnswer = c.action == PanelAction::moveToApplications || c.action == PanelAction::moveNotNow ||
                            c.action == PanelAction::moveDontAskAgain;
    EXPECT_EQ(model->moveOffer().get(), !moveAnswer) << "each answer withdraws the offer first";
  }
}

TEST_F(PanelHostTest, TheMoveOfferShowsOverARecordingAndAnsweringReturnsToIt) {
  record();
  // The offer takes precedence over the recording only in what is shown. The recording goes on
  // beneath it, so withdrawing the offer brings its screen back.
  model->setMoveOffer(true);
  EXPECT_EQ(shown(), Screen::moveOffer);
  host->run(PanelAction::moveNotNow);
  EXPECT_EQ(shown(), Screen::recording);
}

TEST_F(PanelHostTest, HideWithoutTheHookDoesNothing) {
  // Both actions below would end at this hook, so it has to be tested before it is called. Closing
  // while the model is already ready must not change the phase either.
  model->hidePanel = nullptr;
  events();
  host->run(PanelAction::hide);
  host->run(PanelAction::closeDone);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(model->phase().get(), Phase::ready);
}

TEST_F(PanelHostTest, SetupButtonsAndStatusLinksCallTheirModelActions) {
  permissions.mic = model::PermissionSource::Microphone::notDetermined;
  permissions.screen = false;
  // The model takes in the fakes' new answers only when it refreshes.
  model->refreshPermissions();

  host->run(PanelAction::allowMic);
  // The permission stays at asking because the fake holds the request, counted in micAnswers,
  // until the test answers it.
  EXPECT_EQ(model->micPermission().get(), model::Permission::asking);
  EXPECT_EQ(permissions.micAnswers.size(), 1u);

  host->run(PanelAction::allowCallAudio);
  EXPECT_EQ(model->callPermission().get(), model::Permission::asking);

  host->run(PanelAction::allowScreen);
  host->run(PanelAction::statusAllowScreen);
  EXPECT_EQ(permissions.screenRequests, 2);

  host->run(PanelAction::statusFixMicrophone);
  host->run(PanelAction::statusAllowCallAudio);
  // Both screen actions ask for the permission and also open its settings page, hence the two
  // screenCapture entries. The microphone and call audio entries come from the two status links;
  // allowMic and allowCallAudio open no page.
  EXPECT_EQ(permissions.openedSettings,
            (std::vector<platform::SettingsPane>{platform::SettingsPane::screenCapture,
                                                 platform::SettingsPane::screenCapture,
                                                 platform::SettingsPane::microphone,
                                                 platform::SettingsPane::callAudio}));
}

TEST_F(PanelHostTest, StartOnTheSetupScreenLeavesSetupOnlyWithBothAudioPermissions) {
  // With both permissions the press leads from setup to ready and then on to recording. With the
  // voice alone it goes straight to recording, so the first change of phase is what tells the
  // cases apart.
  const struct {
    const char* name;
    bool callAllowed;
    Phase firstChange;  // the phase the press moves to first
  } cases[] = {{"both allowed", true, Phase::ready}, {"voice only", false, Phase::recording}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    defaults.set("callAudioAllowed", c.callAllowed);
    model->refreshPermissions();
    model->setPhase(Phase::setup);
    std::vector<Phase> phases;
    // The list is filled with changes only, not with the setup phase already set, so its front is
    // the first move caused by the press.
    auto watch = model->phase().subscribe([&](const Phase& p) { phases.push_back(p); });
    host->run(PanelAction::startFromSetup);
    advance(100ms);
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), c.firstChange);
    EXPECT_EQ(model->phase().get(), Phase::recording) << "the voice alone is recorded too";
    host->run(PanelAction::stop);
    // Ends the recording without a file, so that the next case can begin from setup again.
    last().complete(std::nullopt);
    time.runUntilIdle();
  }
}

TEST_F(PanelHostTest, TheSetupScreenStartsAMeterWhenAPermissionChangesAndNotWhenItIsSetAgain) {
  permissions.mic = model::PermissionSource::Microphone::denied;
  defaults.set("callAudioAllowed", false);
  model->refreshPermissions();
  model->setPhase(Phase::setup);
  model->setPanelVisible(true);
  events();
  // Refreshing with unchanged answers must leave the trace empty; a meter started on every refresh
  // would show up here.
  model->refreshPermissions();  // the same answers again
  EXPECT_TRUE(events().empty());

  permissions.mic = model::PermissionSource::Microphone::authorized;  // allowed in the settings
  model->refreshPermissions();
  // Only the microphone's meter starts, since call audio is still not allowed.
  EXPECT_EQ(events(), (std::vector<std::string>{"sound check made", "sound check mic"}));
}

}  // namespace
}  // namespace pindrel::shell::testing
