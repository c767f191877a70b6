/*
 * Checks how a browser's session file becomes a list of tabs, from single commands up to files in
 * a profile folder. SessionFileWriter builds the bytes command by command; replaySessionFile goes
 * through them and gives the tabs or a refusal with its reason. Some tests keep appending to one
 * writer and replay it from the start each time, as a growing file would be read.
 * SessionFileTabReader is then tried on files below a temporary home, where it must pick the right
 * file before it can answer with lines or a reason.
 */
#include "platform/desktop/browser_tabs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "platform/desktop/browser_tabs_sim.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// For files that must be readable. The refusal is dereferenced only when the expectation fails, as
// gtest evaluates the streamed message only then.
std::vector<SessionTab> tabsOf(const SessionFileWriter& file) {
  auto replay = replaySessionFile(file.bytes());
  EXPECT_FALSE(replay.refusal) << *replay.refusal;
  return replay.tabs;
}

// A refusal must come without tabs, so that a half-read list is not taken for a whole one. An
// accepted file gives a text that matches no reason, and the comparison fails readably.
std::string refusalOf(std::string_view bytes) {
  auto replay = replaySessionFile(bytes);
  EXPECT_THAT(replay.tabs, IsEmpty());
  return replay.refusal.value_or("(not refused)");
}

// One tab in one window at one address.
void openTab(SessionFileWriter& file, std::int32_t window, std::int32_t tab, std::int32_t index,
             std::string_view url, std::u16string_view title) {
  // The window is not declared here: setWindowType has to be called for it too, or the tab does
  // not count. The navigation goes in at index 0 and is selected, so tests that add history go on
  // from index 1.
  file.setTabWindow(window, tab);
  file.setTabIndexInWindow(tab, index);
  file.updateTabNavigation(tab, 0, url, title);
  file.setSelectedNavigationIndex(tab, 0);
}

// Neither order follows the writing: window 3 comes before 7 though declared later, and in window
// 7 tab 21 at index 0 comes before tab 20 at index 1.
TEST(SessionReplay, TabsOfEveryWindowInWindowAndStripOrder) {
  SessionFileWriter file;
  file.setWindowType(7);
  file.setWindowType(3);
  openTab(file, 7, 20, 1, "https://b.example/", u"B");
  openTab(file, 7, 21, 0, "https://a.example/", u"A");
  openTab(file, 3, 30, 0, "https://first-window.example/", u"First");
  file.markInitialState();
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://first-window.example/", "First"},
                                        SessionTab{"https://a.example/", "A"},
                                        SessionTab{"https://b.example/", "B"}));
}

TEST(SessionReplay, ATabShowsItsSelectedNavigation) {
  SessionFileWriter file;
  file.setWindowType(1);
  openTab(file, 1, 5, 0, "https://start.example/", u"Start");
  file.updateTabNavigation(5, 1, "https://meet.google.com/abc-defg-hij", u"Meet");
  file.setSelectedNavigationIndex(5, 1);
  file.markInitialState();
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://meet.google.com/abc-defg-hij", "Meet"}));

  // Commands after the initial state's marker count as well; the whole file is replayed, so this
  // later selection overrides the earlier one.
  file.setSelectedNavigationIndex(5, 0);  // back
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://start.example/", "Start"}));

  file.updateTabNavigation(5, 0, "https://start.example/", u"Start, renamed");  // same entry again
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://start.example/", "Start, renamed"}));
}

TEST(SessionReplay, ClosedTabsAndWindowsAreGone) {
  SessionFileWriter file;
  file.setWindowType(1);
  file.setWindowType(2);
  openTab(file, 1, 10, 0, "https://kept.example/", u"Kept");
  openTab(file, 1, 11, 1, "https://meet.google.com/abc-defg-hij", u"Closed tab");
  openTab(file, 2, 12, 0, "https://zoom.us/j/1", u"Closed window");
  file.markInitialState();
  file.tabClosed(11);
  file.windowClosed(2);
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://kept.example/", "Kept"}));
}

TEST(SessionReplay, PrunedNavigationsMoveTheSelection) {
  SessionFileWriter file;
  file.setWindowType(1);
  openTab(file, 1, 4, 0, "https://zero.example/", u"0");
  file.updateTabNavigation(4, 1, "https://one.example/", u"1");
  file.updateTabNavigation(4, 2, "https://two.example/", u"2");
  file.updateTabNavigation(4, 3, "https://three.example/", u"3");
  file.setSelectedNavigationIndex(4, 3);
  file.markInitialState();
  // Of the entries 0 to 3 the last is selected, and two before it go, so the selection moves to 3
  // - 2 = 1. Left at 3, it would point past the two entries that remain.
  file.tabNavigationPathPruned(4, 1, 2);  // "one" and "two" go; "three" becomes index 1
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://three.example/", "3"}));
  file.prunedFromBack(4, 1);  // "three" goes; the selection falls back on the last one left
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://zero.example/", "0"}));
}

// Each tab lacks one part: 8 has no navigation, 9 no window, and 10 names window 5, for which no
// setWindowType was written. A missing part leaves the tab out without refusing the file.
TEST(SessionReplay, TabsWithoutAWindowOrNavigationDoNotCount) {
  SessionFileWriter file;
  file.setWindowType(1);
  file.setTabWindow(1, 8);  // no navigation yet
  file.updateTabNavigation(9, 0, "https://no-window.example/", u"x");
  openTab(file, 5, 10, 0, "https://window-without-type.example/", u"y");  // a popup never made
  file.markInitialState();
  EXPECT_THAT(tabsOf(file), IsEmpty());
}

// The skipped commands stand before the tab's own, so the tab is found only if the replay steps
// over exactly their length, whether or not it knows the id.
TEST(SessionReplay, CommandsTheListDoesNotNeedAreSkipped) {
  SessionFileWriter file;
  file.setWindowType(1);
  file.raw(14, std::string(24, '\x01'));  // window bounds
  file.raw(21, std::string(12, '\x02'));  // last active time
  file.raw(200, "a command of a later browser version");
  openTab(file, 1, 2, 0, "https://a.example/", u"A");
  file.markInitialState();
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://a.example/", "A"}));
}

TEST(SessionReplay, TitlesAreWrittenAsUtf8) {
  SessionFileWriter file;
  file.setWindowType(1);
  openTab(file, 1, 2, 0, "https://a.example/", u"Réunion – équipe 🎧");
  openTab(file, 1, 3, 1, "https://b.example/", std::u16string(u"x") + char16_t(0xD800) + u"y");
  file.markInitialState();
  EXPECT_THAT(tabsOf(file), ElementsAre(SessionTab{"https://a.example/", "Réunion – équipe 🎧"},
                                        SessionTab{"https://b.example/", "x\uFFFDy"}));
}

TEST(SessionReplay, ALastCommandStillBeingWrittenLeavesTheCommandsBeforeIt) {
  SessionFileWriter file;
  file.setWindowType(1);
  openTab(file, 1, 2, 0, "https://a.example/", u"A");
  file.markInitialState();
  const std::size_t complete = file.bytes().size();
  openTab(file, 1, 3, 1, "https://b.example/", u"B");
  // The cuts fall inside the two-byte length, right after it, inside the command's body, and one
  // byte before the end of the last command, which selects tab 3's navigation. An incomplete
  // command at the end is no ground for refusal.
  for (std::size_t cut : {complete + 1, complete + 2, complete + 5, file.bytes().size() - 1}) {
    auto replay = replaySessionFile(std::string_view(file.bytes()).substr(0, cut));
    ASSERT_FALSE(replay.refusal) << "cut at " << cut << ": " << *replay.refusal;
    // The tab's window is known and its navigation not yet, or not at all: only "A" is whole.
    EXPECT_EQ(replay.tabs.front(), (SessionTab{"https://a.example/", "A"})) << "cut at " << cut;
  }
}

TEST(SessionReplay, FilesThatCannotBeUsedAreRefusedWithAReason) {
  SessionFileWriter good;
  good.setWindowType(1);
  openTab(good, 1, 2, 0, "https://a.example/", u"A");
  good.markInitialState();

  SessionFileWriter unfinished;  // the first state never got its marker
  unfinished.setWindowType(1);

  SessionFileWriter wrongShape;
  wrongShape.setWindowType(1);
  wrongShape.raw(0, "abc");  // a tab's window needs two 32-bit ids
  wrongShape.markInitialState();

  SessionFileWriter emptyCommand;
  emptyCommand.setWindowType(1);
  emptyCommand.markInitialState();
  // Two zero bytes are a whole length field that says 0, which is refused, unlike a length cut
  // short. The explicit 2 is needed because a plain C string would end at the first zero. The
  // window and the marker are commands 1 and 2, so the reason names command 3.
  std::string emptyBytes = emptyCommand.bytes() + std::string("\0\0", 2);

  SessionFileWriter longString;  // a title that claims more than its command holds
  longString.setWindowType(1);
  longString.raw(6, std::string("\x0c\0\0\0\x02\0\0\0\0\0\0\0\xff\xff\xff\x0f", 16));
  longString.markInitialState();

  // The version is judged before the commands: the writers made with 4 and 9 hold no command and
  // no marker, yet the reason is about the version.
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"empty", "", "not a session file"},
      {"cut in the header", good.bytes().substr(0, 6), "not a session file"},
      {"garbage", std::string("PK\x03\x04 some zip file, not a session"), "not a session file"},
      {"encrypted", SessionFileWriter(4).bytes(), "the session file is encrypted"},
      {"unknown version", SessionFileWriter(9).bytes(), "unknown session file version 9"},
      {"unfinished", unfinished.bytes(), "the browser has not finished writing the session file"},
      {"wrong shape", wrongShape.bytes(), "command 2 (id 0) does not have the expected form"},
      {"empty command", emptyBytes, "command 3 is empty"},
      {"string past its command", longString.bytes(),
       "command 2 (id 6) does not have the expected form"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusalOf(c.bytes), c.reason) << c.name;
}

// Any cut and any damage gives an answer, never a crash or a read past the bytes (the sanitizer
// build checks the reads).
TEST(SessionReplay, EveryCutAndDamageOfAFileGivesAnAnswer) {
  SessionFileWriter file(1);
  file.openWindow(1, 1, 6, "https://meet.google.com/abc-defg-hi");
  file.tabNavigationPathPruned(3, 0, 1);
  file.tabClosed(2);
  const std::string& bytes = file.bytes();
  for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
    const std::string prefix = bytes.substr(0, cut);  // its own allocation, so overreads show
    auto replay = replaySessionFile(prefix);
    EXPECT_LE(replay.tabs.size(), 6u);
  }
  std::mt19937 random(12);
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = bytes;
    for (int flips = 0; flips < 4; ++flips) {
      // The first eight bytes stay whole, so the damage falls on what follows and the file is not
      // simply turned away at its start. With 100 bytes, the position runs from 8 to 99.
      const std::size_t at = 8 + random() % (damaged.size() - 8);
      damaged[at] = static_cast<char>(random());
    }
    auto replay = replaySessionFile(damaged);
    EXPECT_TRUE(replay.refusal || replay.tabs.size() <= 64u);
  }
}

// A tab parts address from title and a newline ends the line, so such characters in the data would
// forge fields or lines. Each becomes one blank, so \r\n gives two; an empty title still leaves
// its separator.
TEST(TabLines, OneLinePerTabWithControlCharactersMadeBlanks) {
  EXPECT_EQ(formatTabLines({{"https://a.example/", "A"},
                            {"https://b.example/\nforged\tline", "Title\twith\r\ncontrols"},
                            {"https://c.example/", ""}}),
            "https://a.example/\tA\n"
            "https://b.example/ forged line\tTitle with  controls\n"
            "https://c.example/\t\n");
  EXPECT_EQ(formatTabLines({}), "");
}

class SessionFileReaderTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and config needs home, while reader and
  // chromeProfile need config, so this order must be kept.
  pindrel::testing::TempHome home;
  fs::path config = home.configHome();
  SessionFileTabReader reader{config};
  fs::path chromeProfile = config / "google-chrome" / "Default";

  static SessionFileWriter oneTab(std::string_view url) {
    SessionFileWriter file;
    file.setWindowType(1);
    openTab(file, 1, 1, 0, url, u"T");
    file.markInitialState();
    return file;
  }
  void write(const fs::path& file, const std::string& bytes) {
    fs::create_directories(file.parent_path());
    pindrel::testing::writeFile(file, bytes);
  }
  std::string reason(std::string_view key, std::string_view name) {
    auto listing = reader.tabLines(key, name);
    if (auto* unreadable = std::get_if<TabsUnreadable>(&listing)) return unreadable->reason;
    return "(read: " + std::get<TabLines>(listing).text + ")";
  }
};

TEST_F(SessionFileReaderTest, ProfileFoldersOfTheChromiumFamily) {
  EXPECT_EQ(SessionFileTabReader::profileFolder("/c", "chrome"), fs::path("/c/google-chrome/Default"));
  EXPECT_EQ(SessionFileTabReader::profileFolder("/c", "edge"), fs::path("/c/microsoft-edge/Default"));
  EXPECT_EQ(SessionFileTabReader::profileFolder("/c", "brave"),
            fs::path("/c/BraveSoftware/Brave-Browser/Default"));
  EXPECT_EQ(SessionFileTabReader::profileFolder("/c", "firefox"), std::nullopt);
  EXPECT_EQ(SessionFileTabReader::profileFolder("/c", "safari"), std::nullopt);
}

// Three files must not win: the one with the lower number, the Tabs_ file though its number is the
// highest, and Current Session though it is written last.
TEST_F(SessionFileReaderTest, TheNewestSessionFileIsTheList) {
  write(chromeProfile / "Sessions" / "Session_13300000000000000", oneTab("https://old.example/").bytes());
  write(chromeProfile / "Sessions" / "Session_13400000000000000", oneTab("https://new.example/").bytes());
  write(chromeProfile / "Sessions" / "Tabs_13500000000000000", oneTab("https://closed.example/").bytes());
  write(chromeProfile / "Current Session", oneTab("https://older-version.example/").bytes());
  EXPECT_EQ(reader.tabLines("chrome", "Google Chrome"), TabListing(TabLines{"https://new.example/\tT\n"}));
}

TEST_F(SessionFileReaderTest, AnOlderBrowserVersionsCurrentSessionFile) {
  write(config / "microsoft-edge" / "Default" / "Current Session",
        oneTab("https://teams.microsoft.com/l/meetup-join/x").bytes());
  EXPECT_EQ(reader.tabLines("edge", "Microsoft Edge"),
            TabListing(TabLines{"https://teams.microsoft.com/l/meetup-join/x\tT\n"}));
}

// The steps build on each other in one home: a missing folder and an empty one give the same kind
// of reason, then a file is found but refused, and the replay's own reason follows the browser's
// name.
TEST_F(SessionFileReaderTest, ReasonsWhenTheTabsCannotBeRead) {
  EXPECT_EQ(reason("brave", "Brave"),
            "Brave keeps no session file in " +
                (config / "BraveSoftware" / "Brave-Browser" / "Default").string());
  fs::create_directories(chromeProfile / "Sessions");  // an empty folder
  EXPECT_EQ(reason("chrome", "Google Chrome"),
            "Google Chrome keeps no session file in " + chromeProfile.string());
  write(chromeProfile / "Sessions" / "Session_1", "garbage, not a session file");
  EXPECT_EQ(reason("chrome", "Google Chrome"),
            "cannot read the tabs of Google Chrome: not a session file");
  // Session_1 goes first, so that the directory is the only candidate left. Its name fits, so it
  // is chosen and then fails to be read, which differs from finding no file.
  fs::remove(chromeProfile / "Sessions" / "Session_1");
  fs::create_directories(chromeProfile / "Sessions" / "Session_2");  // not a file
  EXPECT_EQ(reason("chrome", "Google Chrome"),
            "cannot read the tabs of Google Chrome: the session file cannot be read");
  EXPECT_EQ(reason("safari", "Safari"), "Safari keeps no tab list that other apps can read");
}

TEST(SimulatedTabReader, AnswersWhatWasSet) {
  SimulatedBrowserTabReader reader;
  reader.set("chrome", TabLines{"https://a.example/\tA\n"});
  EXPECT_EQ(reader.tabLines("chrome", "Google Chrome"), TabListing(TabLines{"https://a.example/\tA\n"}));
  EXPECT_THAT(std::get<TabsUnreadable>(reader.tabLines("edge", "Microsoft Edge")).reason,
              HasSubstr("Microsoft Edge"));
  // Both calls count, also the one for a browser that has no answer set.
  EXPECT_EQ(reader.reads(), 2);
}

}  // namespace
}  // namespace pindrel::platform
