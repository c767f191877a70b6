// The call's sound asked for, the setup screen's sound check following the panel, the phase and
// the permissions, its levels, and the desktop's settings opened from the setup screen.
#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using namespace std::chrono_literals;
using Microphone = PermissionSource::Microphone;
using platform::SettingsPane;

class SoundCheckTest : public ModelTest {
 public:
  // Which meters of the sound check run; none: there is no sound check.
  enum class Meters { none, idle, mic, call, both };

 protected:
  // The setup screen on view, with these permissions.
  void setupOnView(Microphone mic, bool callAudio) {
    permissions.mic = mic;
    defaults.set("callAudioAllowed", callAudio);
    start();
    model->setPhase(Phase::setup);
    showPanel(true);
  }
  // What the panel controller does after the panel shows or hides.
  void showPanel(bool visible) {
    model->setPanelVisible(visible);
    model->updateSoundCheck();
  }
  Meters check() {
    const auto* running = dynamic_cast<const pindrel::testing::FakeSoundCheck*>(model->soundCheck());
    if (!running) return Meters::none;
    if (running->micRunning && running->tapRunning) return Meters::both;
    if (running->micRunning) return Meters::mic;
    if (running->tapRunning) return Meters::call;
    return Meters::idle;
  }
};

using State = SoundCheckTest::Meters;

TEST_F(SoundCheckTest, RunsWhileTheSetupScreenShowsWithTheMetersThePermissionsAllow) {
  struct Case {
    Phase phase;
    bool visible;
    Microphone mic;
    bool callAudio;
    State expected;
  };
  const Case cases[] = {
      {Phase::setup, true, Microphone::authorized, true, State::both},
      {Phase::setup, true, Microphone::authorized, false, State::mic},
      {Phase::setup, true, Microphone::notDetermined, true, State::call},
      {Phase::setup, true, Microphone::denied, false, State::idle},
      {Phase::setup, false, Microphone::authorized, true, State::none},
      {Phase::ready, true, Microphone::authorized, true, State::none},
      {Phase::done, true, Microphone::authorized, true, State::none},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(phaseName(c.phase)) + (c.visible ? " shown" : " hidden"));
    model.reset();
    permissions.mic = c.mic;
    defaults.set("callAudioAllowed", c.callAudio);
    start();
    model->setPhase(c.phase);
    showPanel(c.visible);
    EXPECT_EQ(check(), c.expected);
  }
}

TEST_F(SoundCheckTest, HidingThePanelOrLeavingSetupStopsAndDropsIt) {
  setupOnView(Microphone::authorized, true);
  ASSERT_EQ(check(), State::both);
  events();
  showPanel(false);
  EXPECT_EQ(check(), State::none);
  EXPECT_EQ(events(), (std::vector<std::string>{"sound check stop", "sound check dropped"}));

  showPanel(true);
  EXPECT_EQ(check(), State::both);
  model->finishSetupIfReady();
  EXPECT_EQ(model->phase().get(), Phase::ready);
  EXPECT_EQ(check(), State::none);
}

TEST_F(SoundCheckTest, AMeterStartsOnceItsPermissionComes) {
  setupOnView(Microphone::notDetermined, true);
  ASSERT_EQ(check(), State::call);
  model->allowMic();
  ASSERT_EQ(permissions.micAnswers.size(), 1u);
  permissions.mic = Microphone::authorized;
  permissions.micAnswers[0](true);
  time.runUntilIdle();
  EXPECT_EQ(check(), State::both);
  // The same sound check, not a new one.
  EXPECT_EQ(soundChecks.made, 1);
}

TEST_F(SoundCheckTest, AskingForTheCallsSoundStartsTheTapAndCountsAsGivenAfterOneAndAHalfSeconds) {
  setupOnView(Microphone::authorized, false);
  // Ask just before a permission refresh, which must not end the asking.
  until(2);
  model->allowCallAudio();
  EXPECT_EQ(model->callPermission().get(), Permission::asking);
  EXPECT_TRUE(logHas("Asking for call audio permission (System Audio Recording)"));
  EXPECT_EQ(check(), State::both);
  until(3);
  EXPECT_EQ(model->callPermission().get(), Permission::asking);
  EXPECT_EQ(defaults.storedBool("callAudioAllowed"), false);
  advance(499ms);
  EXPECT_EQ(model->callPermission().get(), Permission::asking);
  advance(1ms);
  EXPECT_EQ(model->callPermission().get(), Permission::ok);
  EXPECT_EQ(defaults.storedBool("callAudioAllowed"), true);
  EXPECT_EQ(check(), State::both);
  // It stays given at the next refreshes.
  advance(6s);
  EXPECT_EQ(model->callPermission().get(), Permission::ok);
}

TEST_F(SoundCheckTest, ThePanelHiddenWhileAskingKeepsTheTapUntilTheAskingEnds) {
  setupOnView(Microphone::authorized, false);
  model->allowCallAudio();
  showPanel(false);
  EXPECT_EQ(check(), State::both);
  advance(1500ms);
  EXPECT_EQ(model->callPermission().get(), Permission::ok);
  EXPECT_EQ(check(), State::none);
}

TEST_F(SoundCheckTest, AskingForTheCallsSoundWithThePanelHiddenRunsOnlyTheTap) {
  defaults.set("callAudioAllowed", false);
  start();
  model->allowCallAudio();
  EXPECT_EQ(check(), State::call);
  advance(1500ms);
  EXPECT_EQ(check(), State::none);
  EXPECT_EQ(model->callPermission().get(), Permission::ok);
}

TEST_F(SoundCheckTest, TheTickPublishesItsLevelsWhetherThePanelShowsOrNot) {
  defaults.set("callAudioAllowed", false);
  start();
  model->allowCallAudio();  // the tap runs with the panel hidden
  auto* running = soundChecks.last;
  running->call = 0.42f;
  advance(100ms);
  EXPECT_FLOAT_EQ(model->callLevel().get(), 0.42f);
  running->call = 0.07f;
  advance(100ms);
  EXPECT_FLOAT_EQ(model->callLevel().get(), 0.07f);
  EXPECT_FLOAT_EQ(model->micLevel().get(), 0.0f);  // its microphone does not run
}

TEST_F(SoundCheckTest, ARecordingStopsItAndAFailedStartBringsItBack) {
  setupOnView(Microphone::authorized, true);
  ASSERT_EQ(check(), State::both);
  recordings.failWith = "no folder";
  model->manualStart(std::nullopt, std::nullopt, "test", std::nullopt, false);
  ASSERT_EQ(model->recording(), nullptr);
  EXPECT_EQ(check(), State::both);
  EXPECT_EQ(soundChecks.made, 2);

  recordings.failWith.reset();
  model->manualStart(std::nullopt, std::nullopt, "test", std::nullopt, false);
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_EQ(check(), State::none);
  // The menu's permissions item during the recording: the recording meters both itself.
  model->setPhase(Phase::setup);
  showPanel(true);
  EXPECT_EQ(check(), State::none);
  model->stop("test", true, 0s);
  last().complete(std::nullopt);
}

TEST_F(SoundCheckTest, SettingsOpenWhereTheSetupScreenCannotAsk) {
  // A refused microphone is not asked again: its settings open.
  permissions.mic = Microphone::denied;
  start();
  model->allowMic();
  EXPECT_TRUE(permissions.micAnswers.empty());
  // Refused screen capture opens its settings, with the help on.
  permissions.screen = false;
  model->allowScreen();
  EXPECT_TRUE(model->screenHelp().get());
  EXPECT_EQ(permissions.openedSettings,
            (std::vector<SettingsPane>{SettingsPane::microphone, SettingsPane::screenCapture}));
  EXPECT_TRUE(logHas("Opening the settings: settings-program"));
  // Given screen access opens nothing.
  permissions.grantScreen = true;
  model->allowScreen();
  EXPECT_EQ(permissions.openedSettings.size(), 2u);

  permissions.settingsProgram.reset();
  model->openSettings(SettingsPane::callAudio);
  EXPECT_TRUE(logHas("No settings program is installed for the call's sound"));
}

TEST(MicAnswerAgeRule, FreshWhereItCanChangeWhatHappensAndNoneDuringARecording) {
  struct Case {
    Phase phase;
    bool recording;
    bool linkWaiting;
    std::optional<platform::Duration> age;
  };
  const Case cases[] = {
      {Phase::setup, false, false, 2s},
      {Phase::ready, false, true, 2s},
      {Phase::ready, false, false, 60s},
      {Phase::done, false, false, 60s},
      {Phase::finishing, false, false, 60s},
      {Phase::recording, true, false, std::nullopt},
      {Phase::setup, true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(micAnswerMaxAge(c.phase, c.recording, c.linkWaiting), c.age) << phaseName(c.phase);
  }
}

}  // namespace
}  // namespace pindrel::model::testing
