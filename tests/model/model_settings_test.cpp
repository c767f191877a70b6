// The model's settings as read from the user defaults, what each setter stores, logs and does,
// the disk check and the two video operations.

#include <fstream>

#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using SettingsTest = ModelTest;

TEST_F(SettingsTest, WithoutDefaultsAFreshModelHasTheDocumentedValues) {
  // The model is made but not started, so these are the values it has before start() does
  // anything.
  make();
  EXPECT_TRUE(model->keepLocalCopy().get());
  EXPECT_TRUE(model->recordVideo().get());
  EXPECT_FALSE(model->autoRecord().get());
  EXPECT_FALSE(model->alwaysInDock().get());
  EXPECT_EQ(model->micUID(), std::nullopt);
  EXPECT_EQ(model->phase().get(), Phase::ready);
  EXPECT_EQ(model->micPermission().get(), Permission::need);
  EXPECT_EQ(model->videoState().get().kind, recording::VideoState::Kind::off);
  EXPECT_EQ(model->upload().get(), std::nullopt);
  EXPECT_EQ(model->source().get(), common::AudioSource{});
  EXPECT_EQ(model->recording(), nullptr);
  // Creation logs nothing and writes nothing.
  EXPECT_TRUE(lines().empty());
  // The defaults above must come from reading absent keys, not from writing them: a stored value
  // would look like the user's own choice.
  for (const char* key : {"keepLocalCopy", "recordVideo", "autoRecordOptIn", "alwaysInDock", "micUID"}) {
    EXPECT_FALSE(defaults.contains(key)) << key;
  }
}

// The settings are read in two ways. keepLocalCopy and recordVideo accept real Booleans only, so
// even 0 leaves them on. autoRecordOptIn and alwaysInDock also take numbers, and 2 reads as true.
// A number for micUID becomes its text, so 7 reads as "7".
TEST_F(SettingsTest, ValuesOfTheWrongTypeInTheDefaultsFileReadAsAbsent) {
  struct Case {
    const char* json;
    bool keep, video, autoRecord, dock;
    std::optional<std::string> mic;
  };
  const Case cases[] = {
      // Texts where Booleans belong: the two "on when absent" settings stay on.
      {R"({"keepLocalCopy":"no","recordVideo":"false","autoRecordOptIn":"yes","alwaysInDock":"1"})",
       true, true, false, false, std::nullopt},
      // Numbers: only the defaults' Boolean reading takes them.
      {R"({"keepLocalCopy":0,"recordVideo":0,"autoRecordOptIn":1,"alwaysInDock":2,"micUID":7})",
       true, true, true, true, "7"},
      // Real Booleans and a text.
      {R"({"keepLocalCopy":false,"recordVideo":false,"autoRecordOptIn":true,"micUID":"usb-mic"})",
       false, false, true, false, "usb-mic"},
      // Objects and lists are nothing.
      {R"({"keepLocalCopy":{},"recordVideo":[],"micUID":{"a":1},"autoRecordOptIn":null})",
       true, true, false, false, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a file of its own, defaults-1.json and so on, so no store can see the values
    // of an earlier case.
    std::filesystem::path file = home.configHome() / ("defaults-" + std::to_string(++n) + ".json");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << c.json;
    platform::Defaults store(file);
    make(&store);
    EXPECT_EQ(model->keepLocalCopy().get(), c.keep) << c.json;
    EXPECT_EQ(model->recordVideo().get(), c.video) << c.json;
    EXPECT_EQ(model->autoRecord().get(), c.autoRecord) << c.json;
    EXPECT_EQ(model->alwaysInDock().get(), c.dock) << c.json;
    EXPECT_EQ(model->micUID(), c.mic) << c.json;
    // The model was made with a pointer to store, which is destroyed at the end of this pass, so
    // the model has to go first.
    model.reset();
  }
}

TEST_F(SettingsTest, EachSetterStoresItsKeyLogsAndActs) {
  start();
  int published = 0;
  // Subscribing does not call the handler by itself: the count of 2 below comes from the two
  // setter calls alone.
  auto counting = model->keepLocalCopy().subscribe([&](bool) { ++published; });

  model->setKeepLocalCopy(true);  // the same value: stored, logged and published again
  model->setKeepLocalCopy(false);
  EXPECT_EQ(defaults.storedBool("keepLocalCopy"), false);
  EXPECT_EQ(published, 2);

  model->setAutoRecord(true);
  model->setAutoRecord(true);
  EXPECT_EQ(defaults.storedBool("autoRecordOptIn"), true);
  EXPECT_TRUE(model->detector().autoRecord);

  model->setAlwaysInDock(true);
  EXPECT_EQ(defaults.storedBool("alwaysInDock"), true);

  model->setRecordVideo(true);  // unchanged: nothing stored, nothing logged
  EXPECT_FALSE(defaults.contains("recordVideo"));
  model->setRecordVideo(false);
  EXPECT_EQ(defaults.storedBool("recordVideo"), false);

  model->setMicUID("usb-mic");
  EXPECT_EQ(defaults.stringValue("micUID"), "usb-mic");
  // No microphone removes the key instead of storing an empty text, so the next read finds it
  // absent.
  model->setMicUID(std::nullopt);
  EXPECT_FALSE(defaults.contains("micUID"));

  std::vector<std::string> expected = {
      "Keep a copy on this computer: on", "Keep a copy on this computer: off", "Automatic recording on",
      "Automatic recording on",      "Record video: off",
  };
  // Other lines may be logged by start() and the remaining setters, so only those with the three
  // prefixes are compared, in the order they were logged. The repeated automatic recording line
  // shows that this setter, unlike setRecordVideo(), does not skip an unchanged value.
  std::vector<std::string> got;
  for (const std::string& line : lines()) {
    if (line.rfind("Keep a copy", 0) == 0 || line.rfind("Automatic", 0) == 0 ||
        line.rfind("Record video", 0) == 0) {
      got.push_back(line);
    }
  }
  EXPECT_EQ(got, expected);
  // The settings' side effects touch no recording while none runs.
  EXPECT_TRUE(events().empty());
}

TEST_F(SettingsTest, AnotherSourcePickedDuringARecordingIsWhereItsCallSoundComesFrom) {
  start();
  const common::AudioSource zoom{app("zoom"), std::nullopt};
  model->changeSource(zoom);  // without a recording: only stored
  EXPECT_EQ(model->source().get(), zoom);
  EXPECT_TRUE(events().empty());

  model->manualStart(std::nullopt, std::nullopt, "test", std::nullopt, false);
  // Reading the events also empties the list, so this drops those of the start and leaves only
  // what the source change causes.
  events();
  model->changeSource(common::AudioSource{});
  EXPECT_EQ(model->source().get(), common::AudioSource{});
  EXPECT_EQ(events(), (std::vector<std::string>{"recording source All sounds"}));
  EXPECT_EQ(model->recording()->source(), common::AudioSource{});
}

TEST_F(SettingsTest, VideoSettingAndWindowChoiceDriveTheRunningRecording) {
  defaults.set("recordVideo", false);
  start();
  // Choosing a window turns the video setting on only while a recording runs, so here the setting
  // must still be off afterwards.
  model->chooseWindow(31);  // without a recording: nothing
  model->stopVideo();
  time.runUntilIdle();
  EXPECT_TRUE(model->recordVideo().get() == false);

  model->manualStart(std::nullopt, std::nullopt, "test", std::nullopt, false);
  events();
  model->chooseWindow(31);
  // The video operations finish on the main loop, so their events are complete only once it has
  // run dry.
  time.runUntilIdle();
  EXPECT_TRUE(model->recordVideo().get());
  EXPECT_TRUE(logHas("Record video: on"));
  // The order matters: turning the setting on first looks for a window by itself, and the user's
  // choice has to come after that to be the one that stands.
  EXPECT_EQ(events(), (std::vector<std::string>{"recording find window", "recording choose window 31"}));

  model->setRecordVideo(false);
  time.runUntilIdle();
  model->stopVideo();
  time.runUntilIdle();
  // One stop comes from the setting and one from stopVideo(), which passes its stop on even though
  // the video is already off.
  EXPECT_EQ(events(), (std::vector<std::string>{"recording stop video", "recording stop video"}));
  EXPECT_FALSE(model->recordVideo().get());  // stopVideo leaves the setting alone
}

// Five checks give three lines. 3.4 GB at first is not low and logs nothing, the first 2.4 logs
// and the second does not, the return to 3.4 logs once, and 0 logs as low again. The limit
// therefore lies above 2.4 and at or below 3.4.
TEST_F(SettingsTest, DiskCheckLogsOnlyWhenLowChangesAndCountsAnUnreadableDiskAsLow) {
  make();
  recordings.free = 3.4;
  model->checkDisk();
  EXPECT_EQ(model->lowDiskGB().get(), std::nullopt);
  recordings.free = 2.4;
  model->checkDisk();
  model->checkDisk();
  EXPECT_EQ(model->lowDiskGB().get(), 2.4);
  recordings.free = 3.4;
  model->checkDisk();
  EXPECT_EQ(model->lowDiskGB().get(), std::nullopt);
  recordings.free = 0;  // not readable
  model->checkDisk();
  EXPECT_EQ(model->lowDiskGB().get(), 0.0);
  EXPECT_EQ(lines(), (std::vector<std::string>{"Free disk space: 2.4 GB — low!",
                                               "Free disk space: 3.4 GB",
                                               "Free disk space: 0.0 GB — low!"}));
}

TEST_F(SettingsTest, DefaultTitleIsRecordingAndTheShortDate) {
  // The title uses local time, so the zone is fixed before it is built.
  pindrel::testing::ScopedEnv zone("TZ", "UTC");
  make();
  // The virtual wall clock starts at 2023-11-14 22:13:20 UTC.
  EXPECT_EQ(model->defaultTitle(), "Recording Nov 14, 22:13");
}

}  // namespace
}  // namespace pindrel::model::testing
