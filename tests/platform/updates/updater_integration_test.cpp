// The updater against a feed double on 127.0.0.1, with a key pair made by the test, installing
// into a temporary application folder.
#include "platform/updates/updater.h"

#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/runtime/virtual_time.h"
#include "platform/updates/signature.h"
#include "support/archive_maker.h"
#include "support/feed_double.h"
#include "support/temp_home.h"
#include "platform/updates/recording_driver.h"

namespace pindrel::platform::updates {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TarEntry;

// The address can be changed while an updater is running, which lets a test move the feed after
// start() has accepted it.
class FixedFeed final : public UpdaterDelegate {
 public:
  explicit FixedFeed(std::string address) : address(std::move(address)) {}
  std::string feedURLString() override { return address; }
  std::string address;
};

// Runs a whole update session with a real HTTP session, real files and real signatures; only the
// clock, the user and the relaunch are replaced. Member order matters: installed and defaults need
// home, feed needs the server's address, and updater comes last because it works with the members
// above it. A test usually calls serve, makeUpdater and start, then checkForUpdates, and waits
// with runUntilDismissed before looking at driver and the disk.
class UpdaterTest : public ::testing::Test {
 protected:
  VirtualRuntime runtime;
  testing::TempHome home;
  testing::FeedDouble server;
  std::unique_ptr<HttpSession> http = makeSession();
  Defaults defaults{home.configHome() / "defaults.json"};
  const KeyPair keys = makeKeyPair();
  const fs::path installed = testing::makeAppFolder(home.home() / "Applications", "1.0", "old");
  RecordingDriver driver;
  FixedFeed feed{server.feedAddress()};
  std::vector<fs::path> relaunched;
  std::unique_ptr<Updater> updater;

  // With the setting already stored as off, start() neither asks for permission nor begins a
  // background check, so the driver hears only what the test itself sets off. The background tests
  // remove or change this value.
  void SetUp() override { defaults.set(kAutomaticChecksKey, false); }

  void TearDown() override {
    // The updater was given a reference to the HTTP session, so it has to go first.
    updater.reset();
    http.reset();
  }

  void makeUpdater(std::string publicKey = "") {
    // An empty publicKey means the key pair of the fixture, which is also what serve signs with by
    // default. When an updater already exists, the new one is constructed before the assignment at
    // the end destroys the old one; a test that wants a real restart resets updater first.
    UpdaterSettings settings;
    settings.app = *appFolderOf(installed / kExecutableName);
    settings.publicKey = publicKey.empty() ? keys.publicKey : publicKey;
    settings.downloadFolder = home.root() / "cache" / "updates";
    updater = std::make_unique<Updater>(runtime, *http, defaults, settings, driver, feed,
                                        [this](const fs::path& exe) { relaunched.push_back(exe); });
  }

  // Serves `entries` as the archive of an item of `version`, signed with `secretKey`.
  void serve(const std::string& version, const std::vector<TarEntry>& entries,
             testing::ArchiveServing serving = {}, std::optional<std::size_t> feedLength = {},
             const std::vector<unsigned char>* secretKey = nullptr, bool sign = true) {
    // The file stays on disk after serving, so tests can compare its size with what the driver was
    // told and received.
    const fs::path file = home.root() / "release.tar.gz";
    testing::writeTarGz(file, entries);
    const std::string bytes = testing::readWholeFile(file);
    const std::string signature = sign ? signBytes(bytes, secretKey ? *secretKey : keys.secretKey) : "";
    server.setArchive("release.tar.gz", bytes, serving);
    // The length in the feed is the true size unless a test gives another one, which is how an
    // archive longer or shorter than announced is produced.
    server.setFeed(testing::feedOf(testing::feedItem(version, server.archiveAddress("release.tar.gz"),
                                                     feedLength.value_or(bytes.size()), signature,
                                                     "<p>Better</p>")));
  }

  // The server and the tasks run on real threads; the main loop on virtual time.
  void runUntil(const std::function<bool()>& done) {
    // Gives up after 2000 rounds of 5 ms, about 10 seconds of sleeping, and does not fail by
    // itself: the expectations after the call have to notice that the condition was not met.
    // Virtual time is not moved here, so timers set for later stay pending.
    for (int i = 0; i < 2000 && !done(); ++i) {
      runtime.runUntilIdle();
      if (!done()) ::usleep(5000);
    }
    // The condition may have become true in the middle of a batch of work, so what is still queued
    // runs before the test looks at the result.
    runtime.runUntilIdle();
  }
  // Looks through all calls recorded so far. A test with a second session must clear driver.calls
  // first, or the earlier "dismiss" ends the wait at once.
  void runUntilDismissed() {
    runUntil([this] { return driver.saw("dismiss"); });
  }

  std::string installedMarker() const { return testing::readWholeFile(installed / "share" / "notes.txt"); }

  // Nothing of the session is left beside the application folder or in the download folder.
  void expectNothingLeftOver() {
    // The installed folder must be the only entry in Applications, so an unpacked or replaced
    // folder left next to it fails the test.
    for (const auto& entry : fs::directory_iterator(installed.parent_path())) {
      EXPECT_EQ(entry.path(), installed) << "left over: " << entry.path();
    }
    EXPECT_FALSE(fs::exists(home.root() / "cache" / "updates" / "update.tar.gz"));
  }
};

TEST_F(UpdaterTest, AUserCheckWithNothingNewerIsUpToDate) {
  serve("1.0", testing::appFolderEntries("1.0"));
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  updater->checkForUpdates();
  runUntilDismissed();
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"userCheck", "notFound", "dismiss"}));
  EXPECT_EQ(driver.error, "Pindrel Recorder 1.0 is the latest version.");
  EXPECT_FALSE(updater->sessionInProgress());
}

TEST_F(UpdaterTest, AGoodUpdateIsDownloadedCheckedInstalledAndRelaunched) {
  serve("2.0", testing::appFolderEntries("2.0", "new"));
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  updater->checkForUpdates();
  runUntilDismissed();
  // The full order of a successful session. Received data and extraction progress are not in this
  // list because the driver only keeps their figures, which are checked below.
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"userCheck", "found 2.0", "download", "expected",
                                                    "extracting", "ready", "installing", "installed",
                                                    "dismiss"}));
  EXPECT_TRUE(driver.foundState->userInitiated);
  EXPECT_EQ(driver.found->description, "<p>Better</p>");
  const auto length = fs::file_size(home.root() / "release.tar.gz");
  EXPECT_EQ(driver.expected, length);
  EXPECT_EQ(driver.received, length);
  EXPECT_EQ(driver.extraction, 1.0);
  EXPECT_EQ(installedMarker(), "new");
  EXPECT_EQ(readAppInfo(installed)->version, "2.0");
  EXPECT_EQ(fs::read_symlink(installed / "share" / "current"), "notes.txt");
  EXPECT_EQ(relaunched, (std::vector<fs::path>{installed / kExecutableName}));
  expectNothingLeftOver();
}

TEST_F(UpdaterTest, ADownloadOfUnknownLengthStillInstalls) {
  serve("2.0", testing::appFolderEntries("2.0", "new"), {.chunked = true});
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  updater->checkForUpdates();
  runUntilDismissed();
  // A chunked response announces no length, so the driver is never told what to expect, while the
  // bytes received still add up to the whole archive.
  EXPECT_FALSE(driver.saw("expected"));
  EXPECT_EQ(driver.received, fs::file_size(home.root() / "release.tar.gz"));
  EXPECT_EQ(installedMarker(), "new");
}

// One updater goes through all the cases, which also shows that a failed session does not block
// the next. Every case offers 2.0 over the installed 1.0, so each gets past the version comparison
// and has to be stopped later, before "ready". The reason is compared as well, so that a case
// cannot pass by failing at some other check.
TEST_F(UpdaterTest, AnUpdateThatFailsAnyCheckIsNeverInstalled) {
  const KeyPair otherKeys = makeKeyPair();
  auto withEntry = [](TarEntry entry) {
    auto entries = testing::appFolderEntries("2.0", "new");
    entries.push_back(std::move(entry));
    return entries;
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* reason;
  };
  const Case cases[] = {
      {"signed with another key",
       [&] { serve("2.0", testing::appFolderEntries("2.0"), {}, {}, &otherKeys.secretKey); },
       "signature does not match"},
      {"not signed", [&] { serve("2.0", testing::appFolderEntries("2.0"), {}, {}, nullptr, false); },
       "not signed"},
      {"a short download", [&] { serve("2.0", testing::appFolderEntries("2.0", std::string(300000, 'q')), {.cutAfter = 100}); },
       "could not be loaded"},
      {"longer than the feed says", [&] { serve("2.0", testing::appFolderEntries("2.0"), {}, std::size_t{50}); },
       "longer than the 50 bytes"},
      {"shorter than the feed says", [&] { serve("2.0", testing::appFolderEntries("2.0"), {}, std::size_t{100000}); },
       "not the 100000 bytes"},
      {"an older version inside", [&] { serve("2.0", testing::appFolderEntries("0.9")); },
       "holds version 0.9, not the 2.0"},
      {"another application", [&] { serve("2.0", testing::appFolderEntries("2.0", "x", "com.other.app")); },
       "another application"},
      {"a path with ..", [&] { serve("2.0", withEntry({"Pindrel Recorder/../../escaped", TarEntry::Kind::file, "x"})); },
       "a path with \"..\""},
      {"a link out", [&] { serve("2.0", withEntry({"Pindrel Recorder/out", TarEntry::Kind::symlink, "", "../.."})); },
       "a link leaving the folder"},
      {"a device", [&] { serve("2.0", withEntry({"Pindrel Recorder/null", TarEntry::Kind::characterDevice})); },
       "a device"},
      {"no executable", [&] {
         auto entries = testing::appFolderEntries("2.0");
         // Relies on the order in which appFolderEntries lists its entries: the executable is the
         // third. If that order changes, this removes something else and the case no longer tests
         // what it says.
         entries.erase(entries.begin() + 2);
         serve("2.0", entries);
       },
       "no executable"},
  };
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  for (const Case& c : cases) {
    driver.calls.clear();
    c.arrange();
    updater->checkForUpdates();
    runUntilDismissed();
    EXPECT_TRUE(driver.saw("error")) << c.name;
    EXPECT_NE(driver.error.find(c.reason), std::string::npos) << c.name << ": " << driver.error;
    EXPECT_FALSE(driver.saw("ready")) << c.name;
    EXPECT_EQ(installedMarker(), "old") << c.name;
    EXPECT_EQ(readAppInfo(installed)->version, "1.0") << c.name;
    expectNothingLeftOver();
  }
  // Where "Pindrel Recorder/../../escaped" would land if unpacked straight into Applications: the
  // first ".." returns to Applications and the second to the home folder.
  EXPECT_FALSE(fs::exists(home.home() / "escaped"));
  EXPECT_TRUE(relaunched.empty());
}

TEST_F(UpdaterTest, AnOlderOrEqualVersionInTheFeedIsNoUpdate) {
  for (const char* version : {"0.9", "1.0", "1.0.0"}) {
    driver.calls.clear();
    serve(version, testing::appFolderEntries(version));
    // Made in the first round only, after the feed has something to serve, and kept for the other
    // versions. The feed is read again at each check, so the same updater sees 0.9, then 1.0, then
    // 1.0.0, which counts as equal to 1.0.
    if (!updater) {
      makeUpdater();
      ASSERT_EQ(updater->start(), std::nullopt);
    }
    updater->checkForUpdates();
    runUntilDismissed();
    EXPECT_EQ(driver.calls, (std::vector<std::string>{"userCheck", "notFound", "dismiss"})) << version;
  }
  EXPECT_EQ(server.archiveRequests(), 0);
}

TEST_F(UpdaterTest, LaterLeavesEverythingAsItWas) {
  serve("2.0", testing::appFolderEntries("2.0", "new"));
  // The driver answers from inside showUpdateFound, so the session ends before any download; the
  // archive request count of 0 confirms it.
  driver.onFound = UpdateChoice::dismiss;
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  updater->checkForUpdates();
  runUntilDismissed();
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"userCheck", "found 2.0", "dismiss"}));
  EXPECT_EQ(server.archiveRequests(), 0);
  // Answering again, late, changes nothing.
  driver.reply(UpdateChoice::install);
  runtime.runUntilIdle();
  EXPECT_EQ(server.archiveRequests(), 0);
  EXPECT_EQ(installedMarker(), "old");
}

TEST_F(UpdaterTest, DismissingWhenReadyToInstallRemovesWhatWasUnpacked) {
  serve("2.0", testing::appFolderEntries("2.0", "new"));
  // By this point the archive has been downloaded, checked and unpacked, so there is something to
  // clean up, unlike when the offer itself is turned down.
  driver.onReady = UpdateChoice::dismiss;
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  updater->checkForUpdates();
  runUntilDismissed();
  EXPECT_TRUE(driver.saw("ready"));
  EXPECT_FALSE(driver.saw("installing"));
  EXPECT_EQ(installedMarker(), "old");
  expectNothingLeftOver();
}

TEST_F(UpdaterTest, CancellingTheCheckEndsTheSessionAndALateAnswerIsIgnored) {
  serve("2.0", testing::appFolderEntries("2.0"));
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  updater->checkForUpdates();
  // Called before the main loop has run again, so the check is cancelled while its answer is still
  // outstanding.
  driver.cancellation();
  driver.cancellation();  // twice: still one dismissal
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"userCheck", "dismiss"}));
  // Waits for the feed to be asked, then lets virtual time pass, so that an answer arriving after
  // the cancellation has its chance to do harm. The list of calls must stay as it was.
  runUntil([this] { return server.feedRequests() == 1; });
  runtime.advance(1s);
  EXPECT_EQ(driver.calls, (std::vector<std::string>{"userCheck", "dismiss"}));
}

TEST_F(UpdaterTest, AUserCheckDuringASessionBringsItForward) {
  serve("2.0", testing::appFolderEntries("2.0"));
  // Leaves the offer unanswered, which keeps the session open for the second check. That check
  // must add only "focus", without asking the feed again.
  driver.onFound.reset();
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  updater->checkForUpdates();
  runUntil([this] { return driver.found.has_value(); });
  updater->checkForUpdates();
  EXPECT_EQ(driver.calls.back(), "focus");
  EXPECT_EQ(server.feedRequests(), 1);
}

TEST_F(UpdaterTest, BackgroundChecksRunOnceADayAfterThePermission) {
  // Only a missing value makes start() ask; a stored true or false counts as an answer already
  // given.
  defaults.remove(kAutomaticChecksKey);
  serve("1.0", testing::appFolderEntries("1.0"));
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  // Can be read straight after start() because the driver answers within the call, and the answer
  // is stored in defaults at once.
  EXPECT_EQ(driver.calls.front(), "permission");
  EXPECT_EQ(defaults.boolValue(kAutomaticChecksKey), true);
  runUntil([this] { return driver.saw("notFound"); });
  EXPECT_EQ(server.feedRequests(), 1);
  // The first check ran without any virtual time passing. 23 hours later nothing is due; one more
  // hour makes 24 and brings the second check.
  runtime.advance(23h);
  EXPECT_EQ(server.feedRequests(), 1);
  runtime.advance(1h);
  // Until the answer is in: only a finished check counts as the day's.
  const auto notFound = [this] { return std::count(driver.calls.begin(), driver.calls.end(), "notFound"); };
  runUntil([&] { return notFound() == 2; });
  EXPECT_EQ(server.feedRequests(), 2);
  // A background check shows nothing on its own: the driver only hears "not found".
  EXPECT_FALSE(driver.saw("userCheck"));

  // The next launch goes on with the same day.
  updater.reset();
  driver.calls.clear();
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  EXPECT_FALSE(driver.saw("permission"));
  // defaults and the clock outlive the old updater, so the day is counted from the second check
  // and not from this launch: nothing at 12 hours, the third request at 24.
  runtime.advance(12h);
  EXPECT_EQ(server.feedRequests(), 2);
  runtime.advance(12h);
  runUntil([this] { return server.feedRequests() == 3; });
  EXPECT_EQ(server.feedRequests(), 3);
}

TEST_F(UpdaterTest, ABackgroundUpdateSaysItWasNotAskedFor) {
  // Permission is already stored and no earlier check is on record, so the first background check
  // is due at once and no virtual time has to be advanced.
  defaults.set(kAutomaticChecksKey, true);
  serve("2.0", testing::appFolderEntries("2.0"));
  driver.onFound.reset();
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  runUntil([this] { return driver.found.has_value(); });
  EXPECT_FALSE(driver.foundState->userInitiated);
}

TEST_F(UpdaterTest, AFeedOrKeyThatIsNotAcceptedKeepsTheUpdaterOff) {
  feed.address = "http://updates.pindrel.example/appcast.xml";
  makeUpdater();
  auto refused = updater->start();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->description.find("http is accepted only on this computer"), std::string::npos);
  // After a refused start() a check does nothing at all: the driver is not even shown an error.
  updater->checkForUpdates();
  EXPECT_TRUE(driver.calls.empty());

  // The address is put right first, so that the key is the only thing left to refuse.
  feed.address = server.feedAddress();
  makeUpdater("bm90IGEga2V5");
  refused = updater->start();
  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->description.find("not an Ed25519 public key"), std::string::npos);
}

TEST_F(UpdaterTest, AFeedAddressChangedToAnotherMachineFailsTheCheck) {
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  // start() has already accepted the local address, so this shows that the address is asked for
  // and judged again at each check.
  feed.address = "http://updates.pindrel.example/appcast.xml";
  updater->checkForUpdates();
  runUntilDismissed();
  EXPECT_TRUE(driver.saw("error"));
  EXPECT_NE(driver.error.find("is not accepted"), std::string::npos) << driver.error;
}

TEST_F(UpdaterTest, AFeedThatCannotBeReadIsAnError) {
  makeUpdater();
  ASSERT_EQ(updater->start(), std::nullopt);
  server.setFeedStatus(500);
  updater->checkForUpdates();
  runUntilDismissed();
  EXPECT_NE(driver.error.find("status 500"), std::string::npos) << driver.error;
  driver.calls.clear();
  // Without going back to 200 the second check would fail on the status again and never reach the
  // unfinished XML.
  server.setFeedStatus(200);
  server.setFeed("<rss><channel><item>");
  updater->checkForUpdates();
  runUntilDismissed();
  EXPECT_NE(driver.error.find("cannot be read"), std::string::npos) << driver.error;
}

TEST(CanUpdate, NeedsAnApplicationFolderAndAKey) {
  AppFolder folder{"/x", "/x/pindrel-recorder", {"com.pindrel.recorder", "1.0", "1.0"}};
  // Any key text that is not empty is enough here; whether it really is a public key is judged by
  // start().
  EXPECT_TRUE(canUpdate(folder, "key"));
  EXPECT_FALSE(canUpdate(folder, ""));
  EXPECT_FALSE(canUpdate(std::nullopt, "key"));
  EXPECT_EQ(currentVersion(folder), "1.0");
  EXPECT_EQ(currentVersion(std::nullopt), "dev");
}

}  // namespace
}  // namespace pindrel::platform::updates
