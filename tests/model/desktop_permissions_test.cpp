// The desktop's permissions as the model reads them: microphone checks as tasks, their answers
// handed to the main loop, no more checks than the model's rule wants; and the model's setup
// buttons over the simulated desktop.
#include <memory>

#include "model/engine_services.h"
#include "model/model_fixture.h"
#include "platform/desktop/permissions.h"

namespace pindrel::model::testing {
namespace {

using namespace std::chrono_literals;
using Microphone = PermissionSource::Microphone;
using Desktop = platform::Permissions::Microphone;

class DesktopPermissionsTest : public ModelTest {
 protected:
  ~DesktopPermissionsTest() override {
    model.reset();
    time.shutdown();  // the checks' tasks end before the desktop they ask goes
  }
  // The model over the simulated desktop.
  void makeOverDesktop() {
    auto detector = std::make_unique<CallDetector>(time, log);
    detector->processSource = [] { return std::vector<AudioProcess>{}; };
    source = std::make_unique<DesktopPermissionSource>(desktop, time);
    model = std::make_unique<RecorderModel>(
        RecorderModel::Services{time, defaults, log, recordings, account, uploads, processes, notifier,
                                reveal, workspace, host, home.home() / ".tracks", source.get(),
                                &soundChecks},
        std::move(detector));
    source->maxAge = [this] { return model->micAnswerMaxAge(); };
  }

  platform::SimulatedPermissions desktop;
  std::unique_ptr<DesktopPermissionSource> source;
};

TEST_F(DesktopPermissionsTest, TheFirstReadHasTheFirstAnswerAndLaterReadsTheLastOne) {
  desktop.setMicrophone(Desktop::authorized);
  source = std::make_unique<DesktopPermissionSource>(desktop, time);
  EXPECT_EQ(source->microphone(), Microphone::authorized);
  // A change is seen once a check made after it has answered: reads never wait for one.
  desktop.setMicrophone(Desktop::denied);
  advance(3s);
  EXPECT_EQ(source->microphone(), Microphone::authorized);  // starts a check
  time.runUntilIdle();
  EXPECT_EQ(source->microphone(), Microphone::denied);
}

TEST_F(DesktopPermissionsTest, NoNewCheckWhileTheAnswerIsYoungEnoughOrNoneIsWanted) {
  struct Case {
    std::optional<platform::Duration> maxAge;
    platform::Duration after;
    bool seen;
  };
  const Case cases[] = {
      {60s, 59s, false},
      {60s, 60s, true},
      {2s, 2s, true},
      {std::nullopt, 600s, false},
  };
  for (const Case& c : cases) {
    desktop.setMicrophone(Desktop::notDetermined);
    source = std::make_unique<DesktopPermissionSource>(desktop, time);
    source->maxAge = [&c] { return c.maxAge; };
    ASSERT_EQ(source->microphone(), Microphone::notDetermined);
    desktop.setMicrophone(Desktop::authorized);
    advance(c.after);
    source->microphone();
    time.runUntilIdle();
    EXPECT_EQ(source->microphone() == Microphone::authorized, c.seen)
        << "after " << std::chrono::duration_cast<std::chrono::seconds>(c.after).count() << " s";
  }
}

TEST_F(DesktopPermissionsTest, AnAnswerAfterTheSourceWentChangesNothing) {
  source = std::make_unique<DesktopPermissionSource>(desktop, time);
  source.reset();  // its first check still runs
  time.runUntilIdle();
}

TEST_F(DesktopPermissionsTest, AFirstCheckTheRuntimeRefusedGivesNoAnswer) {
  desktop.setMicrophone(Desktop::authorized);
  time.shutdown();  // tasks are refused from now on
  source = std::make_unique<DesktopPermissionSource>(desktop, time);
  EXPECT_EQ(source->microphone(), Microphone::notDetermined);
}

TEST_F(DesktopPermissionsTest, TheModelStartsFromTheDesktopsAnswersAndAsksAsThePartSays) {
  struct Case {
    Desktop mic;
    bool screen;
    bool callAudio;
    bool video;
    Phase first;
  };
  const Case cases[] = {
      {Desktop::authorized, true, true, true, Phase::ready},
      {Desktop::authorized, false, true, false, Phase::ready},
      {Desktop::authorized, false, true, true, Phase::setup},  // video needs screen capture
      {Desktop::authorized, true, false, true, Phase::setup},
      {Desktop::notDetermined, true, true, true, Phase::setup},
      {Desktop::denied, true, true, true, Phase::setup},
  };
  for (const Case& c : cases) {
    model.reset();
    source.reset();
    desktop.setMicrophone(c.mic);
    desktop.setScreen(c.screen);
    defaults.set("callAudioAllowed", c.callAudio);
    defaults.set("recordVideo", c.video);
    makeOverDesktop();
    start();
    EXPECT_EQ(model->phase().get(), c.first) << static_cast<int>(c.mic) << c.screen << c.callAudio << c.video;
  }
}

TEST_F(DesktopPermissionsTest, EachRequestIsAnsweredByTheDesktop) {
  desktop.setMicrophone(Desktop::notDetermined);
  desktop.setScreen(false);
  defaults.set("recordVideo", true);
  makeOverDesktop();
  start();
  ASSERT_EQ(model->phase().get(), Phase::setup);

  // The microphone: asked off the main thread, answered on it.
  model->allowMic();
  time.runUntilIdle();
  EXPECT_EQ(desktop.micRequests(), 1);
  EXPECT_EQ(model->micPermission().get(), Permission::asking);
  ASSERT_TRUE(desktop.answerMicrophone(false));
  time.runUntilIdle();
  EXPECT_EQ(model->micPermission().get(), Permission::denied);
  // Refused: the next press opens the settings instead of asking.
  model->allowMic();
  time.runUntilIdle();
  EXPECT_EQ(desktop.micRequests(), 1);
  EXPECT_EQ(desktop.openedSettings(), std::vector<platform::SettingsPane>{platform::SettingsPane::microphone});

  // Allowed later in the settings: the refreshes see it.
  desktop.setMicrophone(Desktop::authorized);
  advance(6s);
  EXPECT_EQ(model->micPermission().get(), Permission::ok);

  // Screen capture, refused and then given.
  model->allowScreen();
  EXPECT_EQ(model->screenPermission().get(), Permission::need);
  EXPECT_TRUE(model->screenHelp().get());
  desktop.grantScreenOnRequest(true);
  model->allowScreen();
  EXPECT_EQ(model->screenPermission().get(), Permission::ok);
  EXPECT_FALSE(model->screenHelp().get());
  EXPECT_EQ(desktop.screenRequests(), 2);

  // The call's sound: nothing of the desktop is asked.
  model->allowCallAudio();
  advance(1500ms);
  EXPECT_EQ(model->callPermission().get(), Permission::ok);
  model->finishSetupIfReady();
  EXPECT_EQ(model->phase().get(), Phase::ready);
}

TEST_F(DesktopPermissionsTest, AGrantedRequestStartsTheLinkThatWaited) {
  desktop.setMicrophone(Desktop::notDetermined);
  makeOverDesktop();
  start();
  model->handle("pindrel://record?title=Standup");
  ASSERT_EQ(model->phase().get(), Phase::setup);
  model->allowMic();
  time.runUntilIdle();
  ASSERT_TRUE(desktop.answerMicrophone(true));
  time.runUntilIdle();
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_EQ(model->recording()->title(), "Standup");
  model->stop("test", true, 0s);
  last().complete(std::nullopt);
}

}  // namespace
}  // namespace pindrel::model::testing
