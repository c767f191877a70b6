// Meeting-window rules (titles, listing, choice) and the capture's frame path on a scripted
// screen and virtual time.

#include "recording/window_capture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/screen/screen_sim.h"
#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "support/temp_home.h"
#include "support/test_log.h"

namespace pindrel::recording {
namespace {

using common::AudioSource;
using common::CallApp;
using platform::FrameStatus;
using platform::ScreenApp;
using platform::ScreenWindow;
using platform::StreamFrame;
using Seconds = WindowCapture::Seconds;

// Turns a table's key into the application it names, with null meaning no application. A key that
// byKey does not know is reported as a failure, but the empty result is still returned, so that
// row goes on as if it had no application.
std::optional<CallApp> app(const char* key) {
  if (key == nullptr) return std::nullopt;
  auto found = CallApp::byKey(key);
  EXPECT_TRUE(found) << key;
  return found;
}

// ---------------------------------------------------------------------------------------------
// Titles

struct TitleCase {
  const char* title;
  const char* appKey;  // null: no application
  bool meeting;
};

// The rows do not depend on one another, since isMeetingTitle is called without an object. The
// same title can stand in several rows with other applications: "Standup" counts for zoom but not
// for slack, chrome or no application.
TEST(MeetingTitleTest, Table) {
  const TitleCase cases[] = {
      // Google Meet: "Meet", a dash of any kind, something after it.
      {"Meet – abc-defg-hij", nullptr, true},
      {"Meet — Weekly sync", nullptr, true},
      {"Meet-x", nullptr, true},
      {"Meet", nullptr, false},
      {"Meet - ", nullptr, false},
      {"Team Meet – x", nullptr, false},
      {"xyz-abcd-efg", "chrome", true},
      {"ab-abcd-efg", "chrome", false},
      // Zoom.
      {"Zoom Meeting", nullptr, true},
      {"Meeting", nullptr, true},
      {"MEETING", nullptr, true},
      {"Team meeting notes", nullptr, false},
      {"Zoom Workplace - Weekly meeting", nullptr, true},
      // Microsoft Teams.
      {"Chat | Microsoft Teams", nullptr, true},
      {"Microsoft Teams", nullptr, false},
      {"Microsoft Teams call in progress", nullptr, true},
      {"Call with Anna", nullptr, true},
      {"A call with Anna", nullptr, false},
      // Other services, in Latin and Cyrillic letters and any case.
      {"Huddle in #general", "slack", true},
      {"Jitsi Meet", "firefox", true},
      {"Whereby – room", nullptr, true},
      {"Яндекс Телемост", nullptr, true},
      {"ТЕЛЕМОСТ", nullptr, true},
      {"Звонок с командой", "telegram", true},
      {"ВСТРЕЧА по плану", nullptr, true},
      {"Видеоконференция", nullptr, true},
      {"Конференция", "chrome", true},
      {"Заметки", "chrome", false},
      // An apostrophe is not a dash: it must not stand in for one, byte by byte or otherwise.
      {"Meet’s agenda", "chrome", false},
      {"Meet‘s agenda", "chrome", false},
      {"Meet's agenda", "chrome", false},
      // Our own windows never count, in any case.
      {"Pindrel Recorder — Zoom Meeting", "zoom", false},
      {"PINDREL", "zoom", false},
      {"pInDrEl huddle", nullptr, false},
      // A dedicated call application needs only a title; chats and browsers need a pattern.
      {"Standup", "zoom", true},
      {"", "zoom", false},
      {"Standup", "slack", false},
      {"Standup", "chrome", false},
      {"Standup", nullptr, false},
      {"", nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WindowCapture::isMeetingTitle(c.title, app(c.appKey)), c.meeting)
        << "title '" << c.title << "' app " << (c.appKey ? c.appKey : "none");
  }
}

// The bytes ff and fe cannot occur in UTF-8. The first title ends in a bare "Meet", which has no
// dash and text after it and so must stay refused; the second shows that a bad byte does not hide
// the pattern behind it. The space after the escape matters, because a hex escape in C++ takes in
// all the hex digits that follow it.
TEST(MeetingTitleTest, InvalidUtf8IsReadWithoutHarm) {
  EXPECT_FALSE(WindowCapture::isMeetingTitle("\xff\xfe Meet", app("chrome")));
  EXPECT_TRUE(WindowCapture::isMeetingTitle("\xff zoom meeting", app("chrome")));
}

TEST(MeetingWindowTest, LabelIsTheApplicationAndTheTitleWhenThereIsOne) {
  // An empty title must not leave a dangling dash behind the application's name. The capture tests
  // below look for this same joined label in the log.
  EXPECT_EQ((MeetingWindow{1, "Zoom", "us.zoom.xos", "", {800, 600}}).label(), "Zoom");
  EXPECT_EQ((MeetingWindow{1, "Zoom", "us.zoom.xos", "Zoom Meeting", {800, 600}}).label(),
            "Zoom — Zoom Meeting");
}

// ---------------------------------------------------------------------------------------------
// Listing and choice

ScreenWindow screenWindow(std::uint32_t id, const char* bundleID, const char* title,
                          double width = 800, double height = 600, int layer = 0) {
  // Title and owner start out empty and are filled just for non-null arguments, so a test can
  // build a window with no title at all, which is a different input from an empty one. The other
  // values are given by position and must keep the struct's order.
  ScreenWindow w{id, std::nullopt, width, height, layer, std::nullopt};
  if (title != nullptr) w.title = title;
  // The "app " prefix tells where a listed name came from: a known application is expected as
  // "Zoom", an unknown one as "app org.example.editor".
  if (bundleID != nullptr) w.owner = ScreenApp{bundleID, std::string("app ") + bundleID};
  return w;
}

// Reduces a listing to its ids without sorting them, so that comparing the result checks the order
// as well as the members.
std::vector<std::uint32_t> ids(const std::vector<CapturableWindow>& list) {
  std::vector<std::uint32_t> out;
  for (const auto& w : list) out.push_back(w.window.id);
  return out;
}

// Windows 5 and 6 each miss one limit by a single unit while their other side is ample, and window
// 7 lies exactly on both, so 320 by 200 is the smallest size still listed. Window 4 differs in its
// layer, 3 instead of 0, and window 8 shows that a missing title is no reason to drop a window.
TEST(WindowListTest, KeepsNormalLargeEnoughWindowsOfOtherApplicationsInScreenOrder) {
  platform::SimulatedScreen screen;
  screen.setWindows({
      screenWindow(1, "us.zoom.xos", "Zoom Meeting"),
      screenWindow(2, "pindrel-recorder", "Pindrel"),  // our own
      screenWindow(3, nullptr, "no owner"),
      screenWindow(4, "com.google.Chrome", "kept above", 800, 600, 3),
      screenWindow(5, "com.google.Chrome", "narrow", 319, 600),
      screenWindow(6, "com.google.Chrome", "low", 800, 199),
      screenWindow(7, "org.example.editor", "smallest allowed", 320, 200),
      screenWindow(8, "com.hnc.Discord", nullptr),
  });
  auto list = WindowCapture::windows(screen, std::string("pindrel-recorder"));
  EXPECT_EQ(ids(list), (std::vector<std::uint32_t>{1, 7, 8}));
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].window, (MeetingWindow{1, "Zoom", "us.zoom.xos", "Zoom Meeting", {800, 600}}))
      << "a known application by its own name";
  EXPECT_EQ(list[1].window.appName, "app org.example.editor")
      << "an unknown one by the name the screen gives";
  // The screen's own description travels with the derived one because start() takes it, while the
  // label and the choice by title use the derived one.
  EXPECT_EQ(list[0].screenWindow, screenWindow(1, "us.zoom.xos", "Zoom Meeting"));
  EXPECT_EQ(list[2].window.title, "") << "a window without a title";

  // Window 2 comes back, giving 1, 2, 7 and 8. It was left out for its owner's identity, not for
  // the title "Pindrel".
  EXPECT_EQ(ids(WindowCapture::windows(screen, std::nullopt)).size(), 4u)
      << "without our own identity nothing is left out for it";
}

// A window is present throughout, so an empty list can come just from the failed listing or the
// refused permission. The failure is cleared before the permission is taken away, so that the
// second check tests the permission alone. Neither case may throw.
TEST(WindowListTest, IsEmptyWhenTheScreenCannotBeRead) {
  platform::SimulatedScreen screen;
  screen.setWindows({screenWindow(1, "us.zoom.xos", "Zoom Meeting")});
  screen.failListing("display gone");
  EXPECT_TRUE(WindowCapture::windows(screen, std::nullopt).empty());
  screen.failListing(std::nullopt);
  screen.setCaptureAllowed(false);
  EXPECT_TRUE(WindowCapture::windows(screen, std::nullopt).empty());
}

// A source without an application stands for all sounds, and an empty chosen means that no window
// may be picked.
struct ChoiceCase {
  const char* name;
  AudioSource source;
  std::vector<ScreenWindow> windows;
  std::optional<std::uint32_t> chosen;
};

TEST(MeetingWindowChoiceTest, Table) {
  const char* zoom = "us.zoom.xos";
  const char* chrome = "com.google.Chrome";
  // An id that extends the application's own. Its row gives the window an empty title, which is no
  // meeting title even for a call application, so window 2 can be reached just by the fallback to
  // the application's largest window.
  const char* teamsHelper = "com.microsoft.teams2.renderer";
  // Size is compared by area. In the second row 1200 × 800 is 960,000 against 480,000, so window 2
  // wins, and the still larger Zoom window is passed over as another application's. In the third
  // row 800 × 600 and 600 × 800 are both 480,000, and the first listed wins.
  const ChoiceCase cases[] = {
      {"the first of the application's windows with a meeting title",
       {app("chrome"), std::nullopt},
       {screenWindow(1, zoom, "Zoom Meeting"), screenWindow(2, chrome, "Inbox"),
        screenWindow(3, chrome, "Meet – abc-defg-hij"), screenWindow(4, chrome, "Zoom Meeting")},
       3},
      {"no meeting title: the largest of the application's windows",
       {app("chrome"), std::nullopt},
       {screenWindow(1, chrome, "Inbox", 800, 600), screenWindow(2, chrome, "News", 1200, 800),
        screenWindow(3, zoom, "Zoom Meeting", 1920, 1080)},
       2},
      {"equal areas: the first listed",
       {app("chrome"), std::nullopt},
       {screenWindow(1, chrome, "Inbox", 800, 600), screenWindow(2, chrome, "News", 600, 800)},
       1},
      {"a window with our name can still be the largest",
       {app("chrome"), std::nullopt},
       {screenWindow(1, chrome, "Pindrel — dashboard", 1600, 900),
        screenWindow(2, chrome, "News", 800, 600)},
       1},
      {"helper processes belong to their application",
       {app("teams"), std::nullopt},
       {screenWindow(1, zoom, "Zoom Meeting"), screenWindow(2, teamsHelper, "")},
       2},
      {"no window of the application", {app("slack"), std::nullopt},
       {screenWindow(1, zoom, "Zoom Meeting")}, std::nullopt},
      {"all sounds: a call application's window with any title",
       {},
       {screenWindow(1, chrome, "Standup"), screenWindow(2, zoom, "Standup")},
       2},
      {"all sounds: a browser window needs a pattern",
       {},
       {screenWindow(1, chrome, "Standup"), screenWindow(2, chrome, "Zoom Meeting")},
       2},
      {"all sounds: an unknown application's window needs a pattern",
       {},
       {screenWindow(1, "org.example.editor", "Notes"),
        screenWindow(2, "org.example.editor", "Звонок")},
       2},
      {"all sounds: no fallback to the largest",
       {},
       {screenWindow(1, chrome, "Standup", 1920, 1080)},
       std::nullopt},
  };
  for (const auto& c : cases) {
    platform::SimulatedScreen screen;
    screen.setWindows(c.windows);
    // The windows go through the real listing, so a row also has to satisfy its size, layer and
    // owner rules. No identity of our own is passed, which leaves the row with a "Pindrel" title
    // to the choice alone.
    auto chosen = WindowCapture::meetingWindow(c.source, WindowCapture::windows(screen, std::nullopt));
    EXPECT_EQ(chosen ? std::optional(chosen->window.id) : std::nullopt, c.chosen) << c.name;
    if (chosen) {
      // The two halves must describe the same window: the label comes from one and the stream is
      // started from the other, so a mismatch would record a window other than the one named.
      EXPECT_EQ(chosen->screenWindow.id, chosen->window.id) << c.name;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Capture

class WindowCaptureTest : public ::testing::Test {
 protected:
  struct Delivered {
    platform::media::Picture picture;
    Seconds at;
  };

  // The window has to be on the screen before a test starts a capture, because start() throws for
  // one that is not listed. Log capture begins here so that the lines written by start() are
  // caught too.
  WindowCaptureTest() {
    screen_.setWindows({meetingScreenWindow_});
    logCapture_ = pindrel::testing::testLog().beginCapture();
  }

  // Without a handler the frames are collected in delivered_, under the mutex because a frame
  // callback can run on another thread than the test. The clock is handed over as a function, so a
  // test can change clockNow_ between two frames. Both lambdas use the fixture, so a capture must
  // not outlive it; the tests hold theirs in local variables.
  std::unique_ptr<WindowCapture> makeCapture(WindowCapture::FrameHandler onFrame = {}) {
    if (!onFrame) {
      onFrame = [this](platform::media::Picture picture, Seconds at) {
        std::lock_guard lock(mutex_);
        delivered_.push_back({std::move(picture), at});
      };
    }
    return std::make_unique<WindowCapture>(
        screen_, runtime_, pindrel::testing::testLog(), meetingWindow_, [this] { return clockNow_.load(); }, std::move(onFrame));
  }

  platform::media::Picture picture() { return pool_.take(); }

  std::vector<Delivered> delivered() {
    std::lock_guard lock(mutex_);
    return delivered_;
  }

  // Flushes, takes the text and at once opens a new capture, so each call returns what was logged
  // since the one before. A test that needs two lines in one text must call this once, after both
  // were written.
  std::string logText() {
    pindrel::testing::testLog().flush();
    std::string text = pindrel::testing::testLog().endCapture(logCapture_);
    logCapture_ = pindrel::testing::testLog().beginCapture();
    return text;
  }

  platform::VirtualRuntime runtime_;
  testing::TempHome home_;
  platform::SimulatedScreen screen_;
  platform::media::PixelBufferPool pool_;
  ScreenWindow meetingScreenWindow_ = screenWindow(42, "us.zoom.xos", "Zoom Meeting");
  // Must describe the same window as meetingScreenWindow_, with the same id, since makeCapture()
  // passes this one and start() the other.
  MeetingWindow meetingWindow_{42, "Zoom", "us.zoom.xos", "Zoom Meeting", {800, 600}};
  // Atomic because the test sets it while a frame callback may be reading it on another thread.
  std::atomic<Seconds> clockNow_{Seconds(12.5)};
  std::mutex mutex_;
  std::vector<Delivered> delivered_;
  Log::CaptureId logCapture_ = 0;
};

TEST_F(WindowCaptureTest, HandsOnCompleteFramesWithTheClockAtDelivery) {
  auto capture = makeCapture();
  capture->start(meetingScreenWindow_);
  auto config = screen_.lastConfiguration();
  ASSERT_TRUE(config);
  // The stream is asked for 1280 × 720 although the window is 800 × 600, so the size does not
  // follow the window's. The interval below is a thirtieth of a second, 1,000,000,000 / 30
  // nanoseconds rounded down, which the log shows as 30 fps.
  EXPECT_EQ(config->width, 1280);
  EXPECT_EQ(config->height, 720);
  EXPECT_EQ(config->minimumFrameInterval, std::chrono::nanoseconds(33'333'333));
  EXPECT_TRUE(config->showsCursor);
  EXPECT_EQ(config->queueDepth, 6);
  EXPECT_TRUE(capture->hasStream());

  auto first = picture();
  screen_.pushFrame(42, {FrameStatus::complete, first});
  // The first frame has to be delivered before the clock moves on, or it would carry 13.0 instead
  // of 12.5.
  runtime_.runUntilIdle();
  clockNow_ = Seconds(13.0);
  // Four frames that must be dropped: two with a picture but another status, one without a status,
  // and one complete but without a picture. With the two good ones six are pushed, and both the
  // deliveries and frames() must stay at two.
  screen_.pushFrame(42, {FrameStatus::idle, picture()});
  screen_.pushFrame(42, {FrameStatus::blank, picture()});
  screen_.pushFrame(42, {std::nullopt, picture()});
  screen_.pushFrame(42, {FrameStatus::complete, nullptr});
  auto second = picture();
  screen_.pushFrame(42, {FrameStatus::complete, second});
  runtime_.runUntilIdle();

  auto got = delivered();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].picture, first) << "handed on by reference";
  EXPECT_EQ(got[0].at, Seconds(12.5));
  EXPECT_EQ(got[1].picture, second);
  EXPECT_EQ(got[1].at, Seconds(13.0));
  EXPECT_EQ(capture->frames(), 2);

  capture->stop();
  EXPECT_FALSE(capture->hasStream());
  EXPECT_EQ(screen_.runningStreams(42), 0);
  std::string log = logText();
  EXPECT_NE(log.find("Video: recording window “Zoom — Zoom Meeting” → 1280×720, 30 fps"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Video: window “Zoom — Zoom Meeting” — 2 frames"), std::string::npos) << log;
}

TEST_F(WindowCaptureTest, PauseDropsFramesQueuedAfterItUntilResume) {
  auto capture = makeCapture();
  capture->start(meetingScreenWindow_);
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  // The pause takes its place in the order of the frames. The first frame was pushed before it but
  // is still waiting to run, and it must be delivered; the second was pushed after it and must not
  // be. Of three frames pushed in this test two are counted.
  capture->pause();
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  runtime_.runUntilIdle();
  EXPECT_EQ(delivered().size(), 1u) << "the frame queued before the pause still counts";
  capture->resume();
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  runtime_.runUntilIdle();
  EXPECT_EQ(delivered().size(), 2u);
  EXPECT_EQ(capture->frames(), 2);
}

TEST_F(WindowCaptureTest, PausedBeforeTheFirstFrameDeliversNothingUntilResume) {
  auto capture = makeCapture();
  capture->start(meetingScreenWindow_);
  capture->pause();
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  runtime_.runUntilIdle();
  EXPECT_TRUE(delivered().empty());
  capture->resume();
  // The frame pushed during the pause is gone, not held back: after resume() there is one
  // delivery, not two.
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  runtime_.runUntilIdle();
  EXPECT_EQ(delivered().size(), 1u);
}

TEST_F(WindowCaptureTest, AFailedStartThrowsAndLeavesNoStream) {
  screen_.failNextStart(42, "The capture could not start");
  auto capture = makeCapture();
  try {
    capture->start(meetingScreenWindow_);
    FAIL() << "start succeeded";
  } catch (const platform::ScreenError& error) {
    EXPECT_STREQ(error.what(), "The capture could not start");
  }
  EXPECT_FALSE(capture->hasStream());
  // pushFrame answers false when no stream takes the frame, which shows from the screen's side
  // that the failed start left nothing running.
  EXPECT_FALSE(screen_.pushFrame(42, {FrameStatus::complete, picture()}));

  auto gone = makeCapture();
  screen_.setWindows({});
  EXPECT_THROW(gone->start(meetingScreenWindow_), platform::ScreenError) << "window not listed";
  // Called on a capture whose start threw. It still writes its closing line, with a count of 0.
  gone->stop();  // never fails, still logs
  EXPECT_NE(logText().find("Video: window “Zoom — Zoom Meeting” — 0 frames"), std::string::npos);
}

TEST_F(WindowCaptureTest, AStreamEndedByTheSystemLeavesItsReasonAndAFrameCount) {
  auto capture = makeCapture();
  capture->start(meetingScreenWindow_);
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  runtime_.runUntilIdle();
  EXPECT_FALSE(capture->stoppedReason());

  // The backend tells from a thread of its own while the main thread reads.
  std::thread backend([&] { screen_.endStreams(42, "The window was closed"); });
  while (!capture->stoppedReason()) std::this_thread::yield();
  // The reason can become visible before endStreams has returned on the other thread. Joining
  // first lets that call finish before the log is read.
  backend.join();
  EXPECT_EQ(capture->stoppedReason(), "The window was closed");
  EXPECT_TRUE(capture->hasStream()) << "kept until the owner stops it";
  EXPECT_NE(logText().find("Video stopped (window closed or capture stopped): The window was "
                           "closed. Audio keeps recording"),
            std::string::npos);
  capture->stop();
  // Stopping afterwards must not clear or replace the reason. The log text below was begun after
  // the earlier read, so it holds the closing line written by this stop().
  EXPECT_EQ(capture->stoppedReason(), "The window was closed");
  EXPECT_NE(logText().find("— 1 frames"), std::string::npos);
}

// The first callback blocks until the stream reports that it has stopped, and that report comes
// from within stop(). If stop() waited for the callback before stopping the stream, the test would
// hang; if it did not wait at all, "stop-returned" could be noted before "callback-done".
TEST_F(WindowCaptureTest, StopReturnsOnlyWhenNoFrameCallbackCanStillRun) {
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> calls{0};
  std::string trace;
  std::mutex traceMutex;
  auto note = [&](const char* step) {
    std::lock_guard lock(traceMutex);
    trace += step;
  };
  auto capture = makeCapture([&](platform::media::Picture, Seconds) {
    // Just the first call blocks. A second one would throw on setting the promise again, so it is
    // merely counted.
    if (calls.fetch_add(1) == 0) {
      entered.set_value();
      released.wait();
      note("callback-done ");
    }
  });
  capture->start(meetingScreenWindow_);
  // One frame is in the callback, a second waits behind it on the capture's queue.
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  // The first frame must be inside the callback before the second is pushed, so that the second is
  // certain to be waiting when stop() begins.
  entered.get_future().wait();
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  // The stream's own stop lets the running callback go on; stop() must still wait for it.
  screen_.onStreamStopped([&](std::uint32_t) {
    note("stream-stopped ");
    release.set_value();
  });
  capture->stop();
  note("stop-returned");
  // Gives a frame left in the queue its chance to run, without which the count of one would prove
  // little.
  runtime_.runUntilIdle();
  EXPECT_EQ(trace, "stream-stopped callback-done stop-returned");
  EXPECT_EQ(calls.load(), 1) << "the queued frame never reached the callback after stop";
  EXPECT_EQ(capture->frames(), 1);
}

TEST_F(WindowCaptureTest, DestroyingARunningCaptureStopsItsStream) {
  auto capture = makeCapture();
  capture->start(meetingScreenWindow_);
  screen_.pushFrame(42, {FrameStatus::complete, picture()});
  // No stop() is called, so the destructor has to end the stream. Whether the pushed frame was
  // delivered before that is left open, hence at most one delivery below.
  capture.reset();
  EXPECT_EQ(screen_.runningStreams(42), 0);
  runtime_.runUntilIdle();
  EXPECT_LE(delivered().size(), 1u);
}

}  // namespace
}  // namespace pindrel::recording
