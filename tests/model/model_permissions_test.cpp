// The setup screen's permission buttons, leaving setup, and the phase after a start from a link
// that made no recording.
#include <thread>

#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using namespace std::chrono_literals;
using Microphone = PermissionSource::Microphone;

// Adds the link builder to the model fixture. The links differ only in the meeting id; key and
// server are fixed, so a test that handles one needs no other setup for it.
class PermissionTest : public ModelTest {
 protected:
  static std::string recordLink(const std::string& meetingId) {
    return "pindrel://record?meeting=" + meetingId + "&key=k+1&server=http://127.0.0.1:8080/";
  }
};

// The link comes while the microphone is undecided, so the model stays in setup and holds it. A
// granted answer then starts the recording without a second link, and a denied one starts nothing.
TEST_F(PermissionTest, TheMicrophonesAnswerArrivesOnTheMainLoopAndStartsAWaitingLink) {
  struct Case {
    bool granted;
    Permission after;
    bool starts;
  };
  for (const Case& c : {Case{true, Permission::ok, true}, Case{false, Permission::denied, false}}) {
    // The fixture lives through both cases, so the old model and its stored answers go first.
    // Otherwise micAnswers[0] below would be the callback of the earlier case.
    model.reset();
    permissions.micAnswers.clear();
    permissions.mic = Microphone::notDetermined;
    start();
    model->handle(recordLink("m1"));
    ASSERT_EQ(model->phase().get(), Phase::setup);
    model->allowMic();
    EXPECT_EQ(model->micPermission().get(), Permission::asking);
    // A refresh while the request waits keeps it asking.
    advance(3s);
    EXPECT_EQ(model->micPermission().get(), Permission::asking);
    ASSERT_EQ(permissions.micAnswers.size(), 1u);
    // The answer comes from another thread: nothing changes until the main loop runs it.
    std::thread([&] { permissions.micAnswers[0](c.granted); }).join();
    EXPECT_EQ(model->micPermission().get(), Permission::asking);
    time.runUntilIdle();
    EXPECT_EQ(model->micPermission().get(), c.after);
    EXPECT_TRUE(logHas(std::string("Microphone permission answer: ") +
                       (c.granted ? "allowed" : "denied")));
    EXPECT_EQ(model->recording() != nullptr, c.starts);
    // A recording left running would carry over into the next case, so it is stopped and its
    // remaining work is run.
    if (model->recording()) model->stop("test", true, 0s);
    time.runUntilIdle();
  }
}

// No stored callback means that the system was not asked at all: with a denied microphone
// allowMic() only leaves the state at denied.
TEST_F(PermissionTest, ARefusedMicrophoneIsNotAskedAgain) {
  permissions.mic = Microphone::denied;
  start();
  model->allowMic();
  EXPECT_TRUE(permissions.micAnswers.empty());
  EXPECT_EQ(model->micPermission().get(), Permission::denied);
}

TEST_F(PermissionTest, AnAnswerAfterTheModelWentChangesNothing) {
  permissions.mic = Microphone::notDetermined;
  start();
  model->allowMic();
  ASSERT_EQ(permissions.micAnswers.size(), 1u);
  // The stored callback outlives the model. There is nothing left to compare, so the test passes
  // when neither the callback nor the work it may queue touches the destroyed model.
  model.reset();
  permissions.micAnswers[0](true);
  time.runUntilIdle();
}

TEST_F(PermissionTest, ScreenRequestsSetTheHelpOnlyWhenRefused) {
  for (const bool grant : {false, true}) {
    model.reset();
    permissions.screen = false;
    // Decides how the fake replies to the request. A refusal leaves the permission at need and
    // turns the help on, a grant gives ok without help, and the request is logged either way.
    permissions.grantScreen = grant;
    start();
    model->allowScreen();
    EXPECT_EQ(model->screenPermission().get(), grant ? Permission::ok : Permission::need);
    EXPECT_EQ(model->screenHelp().get(), !grant);
    EXPECT_TRUE(logHas("Asking for Screen Recording permission (video of the meeting window)"));
  }
  // Access seen by a refresh clears the help.
  permissions.screen = true;
  advance(3s);
  EXPECT_EQ(model->screenPermission().get(), Permission::ok);
  EXPECT_FALSE(model->screenHelp().get());
}

TEST_F(PermissionTest, SetupIsLeftOnlyWithTheMicrophoneAndTheCallsSound) {
  struct Case {
    Microphone mic;
    bool callAudio;
    Phase after;
  };
  const Case cases[] = {
      {Microphone::authorized, true, Phase::ready},
      {Microphone::authorized, false, Phase::setup},
      {Microphone::notDetermined, true, Phase::setup},
      {Microphone::denied, true, Phase::setup},
  };
  for (const Case& c : cases) {
    model.reset();
    permissions.mic = c.mic;
    permissions.screen = false;  // not needed to leave setup
    defaults.set("callAudioAllowed", c.callAudio);
    start();
    // Set by hand, so that the phase checked below comes from finishSetupIfReady() and not from
    // the one start() chose.
    model->setPhase(Phase::setup);
    model->finishSetupIfReady();
    EXPECT_EQ(model->phase().get(), c.after);
  }
  // Outside setup nothing changes.
  model->setPhase(Phase::done);
  model->finishSetupIfReady();
  EXPECT_EQ(model->phase().get(), Phase::done);
}

TEST_F(PermissionTest, ALinksFailedStartLeavesThePhaseToWhatIsAllowed) {
  struct Case {
    bool callAudio;
    Phase before;
    Phase after;
  };
  const Case cases[] = {
      {false, Phase::setup, Phase::setup},  // the call's sound is still missing
      {true, Phase::setup, Phase::ready},
      {true, Phase::done, Phase::done},     // the saved recording stays on view
      {true, Phase::ready, Phase::ready},
  };
  for (const Case& c : cases) {
    model.reset();
    defaults.set("callAudioAllowed", c.callAudio);
    start();
    model->setPhase(c.before);
    // Set after start(), so that the failure hits the link's own start. It is cleared at the end
    // of each pass to keep it out of the next case's start.
    recordings.failWith = "no microphone";
    model->handle(recordLink("m1"));
    EXPECT_EQ(model->recording(), nullptr);
    EXPECT_EQ(model->phase().get(), c.after);
    recordings.failWith.reset();
  }
}

}  // namespace
}  // namespace pindrel::model::testing
