/*
 * Plays the updater's side of the conversation with the update driver and checks what the driver
 * shows, logs and answers. Each test calls the driver's show methods as an update session would,
 * then acts as the user through the callbacks the driver leaves in its model. Replies handed to
 * the driver append to one shared list, so a test can see what was answered, in which order and
 * how often. Whether a recording runs is a plain flag the driver reads through a callback, and
 * time moves only when a test advances the virtual runtime.
 */
#include "shell/updates.h"

#include <gtest/gtest.h>

#include "platform/runtime/virtual_time.h"
#include "platform/updates/updater_sim.h"
#include "support/temp_home.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;
using platform::updates::AppcastItem;
using platform::updates::UpdateChoice;
using platform::updates::UpdaterError;
using Kind = UpdateStage::Kind;

class RecordingPanel final : public UpdatePanelHost {
 public:
  // Counts every call, even when the panel is already up, so presenting again over a visible panel
  // still shows in the count.
  void present() override {
    ++presented;
    visible = true;
  }
  void hide() override { visible = false; }
  bool isVisible() const override { return visible; }
  int presented = 0;
  bool visible = false;
};

// The test plays the updater: it calls the driver as the updater would and keeps its answers.
class UpdatesTest : public ::testing::Test {
 protected:
  // Declaration order matters from here to the driver: the log and the defaults need the temporary
  // home, and the driver is given the loop, log, defaults, host and panel. Members are destroyed
  // in reverse, so the driver goes before all of these.
  platform::VirtualRuntime runtime;
  testing::TempHome home;
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  recording::Log log{home.stateHome() / "recorder.log", runtime.clock(), -1};
  common::PindrelHost host{{"https://one.pindrel.example", "https://two.pindrel.example",
                            "https://three.pindrel.example"},
                           defaults};
  RecordingPanel panel;
  Updates updates{runtime.mainLoop(), log, defaults, host, panel};
  bool busy = false;
  std::vector<std::string> answers;  // what the updater was told, in order

  void SetUp() override {
    // The flag is read at the moment the driver asks, so a test can change it between two calls
    // and the driver sees the new value.
    updates.isBusy = [this] { return busy; };
  }

  // Flushes first, so that lines still held by the log reach the file. The text covers the whole
  // test so far: a search also matches lines written by earlier steps.
  std::string logText() {
    log.flush();
    return testing::readFile(log.path());
  }
  AppcastItem item(const std::string& version = "2.0", const std::string& description = "") {
    AppcastItem update;
    update.version = version;
    update.displayVersion = version;
    update.description = description;
    return update;
  }
  // The name is captured by value because the driver may hold the reply long after this call
  // returns. Every choice other than install is recorded as a dismissal.
  platform::updates::Reply reply(const std::string& name) {
    return [this, name](UpdateChoice choice) {
      answers.push_back(name + (choice == UpdateChoice::install ? " install" : " dismiss"));
    };
  }
  std::function<void()> note(const std::string& name) {
    return [this, name] { answers.push_back(name); };
  }
  // Carries no sign of who asked: it counts as a background find unless
  // showUserInitiatedUpdateCheck came before it.
  void found(const std::string& version = "2.0") {
    updates.showUpdateFound(item(version), {}, reply("found"));
  }
};

TEST_F(UpdatesTest, ABackgroundUpdateFoundDuringARecordingIsOfferedTwoSecondsAfterIt) {
  busy = true;
  found();
  EXPECT_EQ(panel.presented, 0);
  const std::string text = logText();
  const auto available = text.find("Updates: version 2.0 is available\n");
  const auto deferred = text.find("Updates: recording in progress — will offer after Stop\n");
  ASSERT_NE(available, std::string::npos);
  ASSERT_NE(deferred, std::string::npos);
  EXPECT_LT(available, deferred);

  busy = false;
  updates.recordingEnded();
  // Stops 100 ms short of the delay. The next step lands exactly on 2000 ms, so the offer must be
  // neither early nor late.
  runtime.advance(1900ms);
  EXPECT_EQ(panel.presented, 0);
  runtime.advance(100ms);
  EXPECT_EQ(panel.presented, 1);
  EXPECT_EQ(updates.model().stage.get().kind, Kind::found);
  EXPECT_TRUE(answers.empty());  // the updater still waits for the user
  updates.model().onUpdate();
  EXPECT_EQ(answers, (std::vector<std::string>{"found install"}));
}

TEST_F(UpdatesTest, TheReofferChecksAgainThatNoRecordingRuns) {
  busy = true;
  found();
  busy = false;
  updates.recordingEnded();
  runtime.advance(1s);
  busy = true;  // a new recording began during the wait
  // The two seconds run out here with a recording in progress. The offer is held back but not
  // lost: the next end of a recording starts a new full wait, with no second find from the
  // updater.
  runtime.advance(1s);
  EXPECT_EQ(panel.presented, 0);
  busy = false;
  updates.recordingEnded();
  runtime.advance(2s);
  EXPECT_EQ(panel.presented, 1);
}

TEST_F(UpdatesTest, AUserCheckDuringARecordingShowsTheUpdateAtOnce) {
  busy = true;
  updates.showUserInitiatedUpdateCheck(note("cancel"));
  EXPECT_EQ(panel.presented, 1);
  EXPECT_EQ(updates.model().stage.get().kind, Kind::checking);
  found();
  // One presentation for the checking stage and one for the result. The flag is still set, so only
  // the user's request explains why the update was not deferred.
  EXPECT_EQ(panel.presented, 2);
  EXPECT_EQ(logText().find("will offer after Stop"), std::string::npos);
}

TEST_F(UpdatesTest, ABackgroundCheckWithNothingNewShowsNothingAndAcknowledgesAtOnce) {
  updates.showUpdateNotFound(UpdaterError{"latest"}, note("ack"));
  EXPECT_EQ(answers, (std::vector<std::string>{"ack"}));
  EXPECT_EQ(panel.presented, 0);
  // A background failure with the panel hidden is only logged.
  updates.showUpdaterError(UpdaterError{"the feed could not be loaded"}, note("ack error"));
  EXPECT_EQ(answers, (std::vector<std::string>{"ack", "ack error"}));
  EXPECT_EQ(panel.presented, 0);
  EXPECT_NE(logText().find("Updates: the feed could not be loaded\n"), std::string::npos);
}

TEST_F(UpdatesTest, AUserCheckShowsUpToDateAndItsEndIsTheEndOfTheUserSession) {
  updates.showUserInitiatedUpdateCheck(note("cancel"));
  EXPECT_TRUE(updates.model().userInitiated.get());
  updates.showUpdateNotFound(UpdaterError{"latest"}, note("ack"));
  EXPECT_EQ(updates.model().stage.get().kind, Kind::upToDate);
  EXPECT_TRUE(answers.empty());
  updates.model().onClose();
  updates.model().onClose();  // OK and the close button: acknowledged once
  EXPECT_EQ(answers, (std::vector<std::string>{"ack"}));
  EXPECT_FALSE(panel.visible);
  // The next, background, check is not taken for the user's: a recording defers it.
  EXPECT_FALSE(updates.model().userInitiated.get());
  busy = true;
  // The user's check has already presented the panel, so the deferral is proved by an unchanged
  // count, not by zero.
  const int before = panel.presented;
  found();
  EXPECT_EQ(panel.presented, before);
}

TEST_F(UpdatesTest, AFailureIsShownWhenTheUserAskedOrThePanelIsUp) {
  updates.showUserInitiatedUpdateCheck(note("cancel"));
  updates.showUpdaterError(UpdaterError{"The update feed could not be loaded"}, note("ack"));
  EXPECT_EQ(updates.model().stage.get(), (UpdateStage{Kind::failed, "The update feed could not be loaded"}));
  EXPECT_TRUE(panel.visible);
  EXPECT_TRUE(answers.empty());
  updates.model().onClose();
  EXPECT_EQ(answers, (std::vector<std::string>{"ack"}));
  EXPECT_FALSE(updates.model().userInitiated.get());

  // A background update shown, then failing during its download: shown, as the panel is up.
  found();
  // The user session ended with the close above, so from here only the visible panel can make the
  // failure appear.
  updates.model().onUpdate();
  updates.showDownloadInitiated(note("cancel download"));
  updates.showUpdaterError(UpdaterError{"the download is short"}, note("ack 2"));
  EXPECT_TRUE(panel.visible);
  EXPECT_EQ(updates.model().stage.get().kind, Kind::failed);
}

TEST_F(UpdatesTest, LaterAndCloseDismissOnceAndCloseDuringADownloadCancelsIt) {
  found();
  updates.model().onClose();
  updates.model().onLater();
  EXPECT_EQ(answers, (std::vector<std::string>{"found dismiss"}));
  EXPECT_NE(logText().find("Updates: user chose Later\n"), std::string::npos);

  found("3.0");
  updates.model().onUpdate();
  EXPECT_NE(logText().find("Updates: user chose Update to 3.0\n"), std::string::npos);
  updates.showDownloadInitiated(note("cancel download"));
  EXPECT_EQ(updates.model().stage.get().kind, Kind::downloading);
  // What closing does depends on the stage: it dismisses a found update, acknowledges an
  // up-to-date or failed result, and here runs the cancel callback of the download.
  updates.model().onClose();
  EXPECT_EQ(answers.back(), "cancel download");
  EXPECT_FALSE(panel.visible);
}

TEST_F(UpdatesTest, DownloadProgressWithUnknownLengthAndOverrun) {
  updates.showDownloadInitiated(note("cancel"));
  updates.showDownloadDidReceiveData(500);
  EXPECT_EQ(updates.model().progress.get(), 0.0);  // length not known yet
  updates.showDownloadDidReceiveExpectedContentLength(2000);
  updates.showDownloadDidReceiveData(500);
  // Bytes that came before the length was known still count: (500 + 500) / 2000 = 0.5. The next
  // 5000 make 6000 of 2000, which is held at 1.0.
  EXPECT_DOUBLE_EQ(updates.model().progress.get(), 0.5);
  updates.showDownloadDidReceiveData(5000);
  EXPECT_EQ(updates.model().progress.get(), 1.0);  // more than expected: stays full
  updates.showDownloadDidStartExtractingUpdate();
  EXPECT_EQ(updates.model().stage.get().kind, Kind::installing);
  EXPECT_EQ(updates.model().progress.get(), 0.0);
  updates.showExtractionReceivedProgress(0.5);
  EXPECT_EQ(updates.model().progress.get(), 0.5);
  // A new download starts from nothing.
  updates.showDownloadInitiated(note("cancel"));
  updates.showDownloadDidReceiveData(10);
  // Shows that the expected length is forgotten too: 10 bytes against the old 2000 would give
  // 0.005.
  EXPECT_EQ(updates.model().progress.get(), 0.0);
}

TEST_F(UpdatesTest, TheInstallWaitsForTheRecordingToEnd) {
  updates.showReadyToInstallAndRelaunch(reply("ready"));
  EXPECT_EQ(answers, (std::vector<std::string>{"ready install"}));
  EXPECT_NE(logText().find("Updates: installing and relaunching\n"), std::string::npos);

  // Both halves use the same reply name, so the first answer must go before the second can be told
  // apart from it.
  answers.clear();
  busy = true;
  updates.showReadyToInstallAndRelaunch(reply("ready"));
  EXPECT_TRUE(answers.empty());
  EXPECT_TRUE(updates.model().waitingForRecording.get());
  EXPECT_EQ(updates.model().stage.get().kind, Kind::installing);
  updates.recordingEnded();  // still busy (finishing): nothing
  EXPECT_TRUE(answers.empty());
  busy = false;
  updates.recordingEnded();
  // The clock was not advanced: unlike the offer of a found update, a waiting install is answered
  // as soon as the recording has ended.
  EXPECT_EQ(answers, (std::vector<std::string>{"ready install"}));
  EXPECT_FALSE(updates.model().waitingForRecording.get());
}

TEST_F(UpdatesTest, InstalledAcknowledgesAndHidesAndDismissEndsTheSession) {
  updates.showUserInitiatedUpdateCheck(note("cancel"));
  updates.showUpdateInstalledAndRelaunched(true, note("ack"));
  EXPECT_EQ(answers, (std::vector<std::string>{"ack"}));
  EXPECT_FALSE(panel.visible);
  updates.showUpdateInFocus();
  EXPECT_TRUE(panel.visible);
  updates.dismissUpdateInstallation();
  EXPECT_FALSE(panel.visible);
  EXPECT_FALSE(updates.model().userInitiated.get());
}

TEST_F(UpdatesTest, ClosuresOutlivingTheDriverDoNothing) {
  std::function<void()> onLater;
  {
    Updates shortLived{runtime.mainLoop(), log, defaults, host, panel};
    shortLived.showUpdateFound(item(), {}, reply("found"));
    // Copied out because the model goes with its driver at the end of the scope. The reply itself
    // stays valid, as it belongs to the fixture, so an empty list means neither the destruction
    // nor the late call answered.
    onLater = shortLived.model().onLater;
  }
  onLater();
  EXPECT_TRUE(answers.empty());
}

TEST(PlainNotes, TagsGoEntitiesStay) {
  struct Case {
    const char* description;
    const char* notes;
  };
  // Only what stands between angle brackets is removed, and then white space at both ends. Inner
  // line breaks stay, and "a < b > c" loses "< b >" but keeps the space on each side of it, hence
  // two spaces.
  const Case cases[] = {
      {"<p>Faster <b>start</b> and fixes</p>", "Faster start and fixes"},
      {"<p>Tom &amp; Jerry</p>", "Tom &amp; Jerry"},
      {"<p></p><br/>", ""},
      {"\n  <ul>\n<li>One</li>\n<li>Two</li>\n</ul>\n ", "One\nTwo"},
      {"plain text", "plain text"},
      {"a < b > c", "a  c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plainNotes(c.description), c.notes) << c.description;
}

TEST_F(UpdatesTest, StartsOnlyWithAFolderAndAKeyAndLogsTheOutcome) {
  int made = 0;
  updates.start(false, [&](Updates&) -> Updates::StartResult {
    ++made;
    return std::make_unique<platform::updates::SimulatedUpdater>();
  });
  // With updating not possible the factory is not even called, and nothing is logged.
  EXPECT_EQ(made, 0);
  EXPECT_EQ(updates.updater(), nullptr);
  EXPECT_EQ(logText(), "");

  updates.start(true, [](Updates&) -> Updates::StartResult { return UpdaterError{"no key"}; });
  EXPECT_NE(logText().find("Updates: could not start — no key\n"), std::string::npos);
  EXPECT_EQ(updates.updater(), nullptr);

  // Set before the start, since the line logged at the start names the feed address.
  defaults.set("updateFeedURL", "https://feed.pindrel.example/appcast.xml");
  updates.start(true, [](Updates&) -> Updates::StartResult {
    return std::make_unique<platform::updates::SimulatedUpdater>();
  });
  // Must stop the test on null, because the updater is dereferenced below. The cast there holds
  // because the factory just above made a SimulatedUpdater.
  ASSERT_NE(updates.updater(), nullptr);
  EXPECT_NE(logText().find("Updates: on (https://feed.pindrel.example/appcast.xml), version dev\n"),
            std::string::npos);
  updates.checkForUpdates();
  EXPECT_EQ(static_cast<platform::updates::SimulatedUpdater*>(updates.updater())->userChecks, 1);
}

// The menu's check on a copy without an updater answers in the panel instead of doing nothing.
TEST_F(UpdatesTest, ACheckWithoutAnUpdaterSaysWhyInThePanel) {
  updates.checkForUpdates();  // before start: nothing to say yet
  EXPECT_EQ(panel.presented, 0);

  struct Case {
    bool canUpdate;
    std::string said;
  };
  for (const Case& c : {Case{false, "This copy doesn't update itself: it runs outside an installed Pindrel Recorder "
                                    "folder, or was built without an update key."},
                        Case{true, "Updates could not start: the feed is not accepted"}}) {
    RecordingPanel shown;
    // A new driver and panel for each case, so the count starts at zero and no earlier start
    // carries over.
    Updates driver{runtime.mainLoop(), log, defaults, host, shown};
    driver.start(c.canUpdate, [](Updates&) -> Updates::StartResult { return UpdaterError{"the feed is not accepted"}; });
    driver.checkForUpdates();
    EXPECT_EQ(shown.presented, 1) << c.said;
    EXPECT_EQ(driver.model().stage.get(), (UpdateStage{Kind::failed, c.said}));
    // Calling an empty std::function throws, so the test stops here if the failure left no way to
    // close.
    ASSERT_TRUE(driver.model().onClose);
    driver.model().onClose();
    EXPECT_FALSE(shown.visible);
  }
  // The start logs its failure as "could not start — the feed", which this search does not match.
  // It would match only if the menu's check logged the error as well.
  EXPECT_EQ(logText().find("Updates: the feed"), std::string::npos) << "the answer is the panel's, not the log's";
}

TEST_F(UpdatesTest, ABuildRunOutsideAnApplicationFolderDoesNotUpdateItself) {
  // The test program runs from the build tree, which holds no Info.json.
  EXPECT_FALSE(applicationCanUpdate());
  auto http = platform::makeSession();
  // The first call builds the start function and the second runs it on the driver. The refusal
  // comes back as a value in the result, not as an exception.
  const auto result = realUpdaterStart(runtime, *http, defaults, {})(updates);
  ASSERT_TRUE(std::holds_alternative<UpdaterError>(result));
  EXPECT_NE(std::get<UpdaterError>(result).description.find("does not run from its folder"), std::string::npos);
}

TEST_F(UpdatesTest, TheFeedFollowsTheServiceAddressUnlessSet) {
  EXPECT_EQ(updates.feedURLString(), host.current() + "/downloads/linux/appcast.xml");
  defaults.set("updateFeedURL", "https://feed.pindrel.example/x.xml");
  // The address is worked out on each call, so a setting changed after the driver was built takes
  // effect at once.
  EXPECT_EQ(updates.feedURLString(), "https://feed.pindrel.example/x.xml");
}

}  // namespace
}  // namespace pindrel::shell
