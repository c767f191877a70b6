// The X11 screen layer against a private Xvfb: what the list shows of each kind of window, and
// what a stream hands out while its window changes and closes. Frames come on the server's real
// time: the tests wait for an event, with a bound, and never for a span.

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/media/media.h"
#include "platform/screen/screen.h"
#include "support/pictures.h"
#include "support/xvfb.h"

namespace pindrel::platform {
namespace {

using testing::centreRgb;
using testing::nearRgb;
using testing::rgbAt;
using testing::TestWindow;

// Upper limit of a single wait. A wait returns as soon as its event arrives, so the full length is
// spent only when a test is failing.
constexpr auto kEventBound = std::chrono::seconds(20);

// Stands in for the process lookup and knows only the test process. The name is left empty on
// purpose: the listing then has to take it from the window's class, or from the identity when
// there is no class.
std::optional<ScreenApp> zoomForOurPid(int pid) {
  if (pid != ::getpid()) return std::nullopt;
  return ScreenApp{"us.zoom.xos", ""};
}

// The pointer leads into the caller's list and is good only while that list lives unchanged. Null
// means the window is not listed, so callers assert before they look inside.
const ScreenWindow* findWindow(const std::vector<ScreenWindow>& list, std::uint32_t id) {
  for (const auto& w : list) {
    if (w.id == id) return &w;
  }
  return nullptr;
}

// Runs delivered work at once, on the backend's thread, like a queue that is never behind.
class InlineExecutor final : public Executor {
 public:
  void async(Work work) override { work(); }
  // The delay is dropped: delayed work runs at once too, inside the call.
  void asyncAfter(Duration, Work work) override { work(); }
  bool isCurrent() const override { return false; }
};

// Collects what a stream delivers. The callbacks may come on another thread than the waiting test,
// so the mutex guards both the frames and the stop reason, and each callback wakes the waiters to
// look again.
class Recorder final : public StreamDelegate {
 public:
  void streamDidOutput(StreamFrame frame) override {
    std::lock_guard lock(mutex_);
    frames_.push_back(std::move(frame));
    changed_.notify_all();
  }
  void streamDidStop(const std::string& reason) override {
    std::lock_guard lock(mutex_);
    stopReason_ = reason;
    changed_.notify_all();
  }
  // Waits for a picture whose centre shows `rgb`.
  bool waitForColour(std::uint32_t rgb, StreamFrame* found = nullptr) {
    std::unique_lock lock(mutex_);
    // Searches all frames kept so far, so a picture that came before the call still counts. For
    // that reason each step of a test needs a colour its stream has not shown yet, or an old frame
    // would satisfy the wait. Frames without a picture are passed over.
    return changed_.wait_for(lock, kEventBound, [&] {
      for (const auto& f : frames_) {
        if (f.picture && nearRgb(centreRgb(*f.picture), rgb)) {
          if (found) *found = f;
          return true;
        }
      }
      return false;
    });
  }
  std::optional<std::string> waitForStop() {
    std::unique_lock lock(mutex_);
    // The result of the wait is not needed: after a timeout the reason is still empty, and the
    // caller's comparison fails instead of hanging.
    changed_.wait_for(lock, kEventBound, [&] { return stopReason_.has_value(); });
    return stopReason_;
  }
  std::size_t frameCount() {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<StreamFrame> frames_;
  std::optional<std::string> stopReason_;
};

// Members are built top down and destroyed in reverse: the server must be up before screen_ is
// given its display, and it goes last. The streams are locals of the tests, so they are gone
// before the executor and recorder they were handed.
class X11ScreenTest : public ::testing::Test {
 protected:
  testing::Xvfb xvfb_;
  std::unique_ptr<ScreenCapture> screen_ = makeX11ScreenCapture(zoomForOurPid, xvfb_.display());
  InlineExecutor output_;
  Recorder recorder_;

  // A running stream of `id` handing its pictures to recorder_.
  std::unique_ptr<WindowStream> startStream(std::uint32_t id) {
    // Only the id is filled in; a stream finds its window by that alone. A window that no longer
    // exists makes this helper throw ScreenError.
    auto stream = screen_->makeStream(ScreenWindow{id}, StreamConfiguration{}, output_, recorder_);
    stream->start();
    return stream;
  }
};

TEST_F(X11ScreenTest, ListsOnScreenWindowsFrontToBackWithTitleSizeLayerAndOwner) {
  // Windows opened later lie above earlier ones, so back has to be created before front for the
  // order check below.
  TestWindow back(xvfb_.display(), {.width = 800, .height = 500, .title = "Zoom Meeting",
                                    .pid = ::getpid(), .windowClass = "zoom"});
  TestWindow front(xvfb_.display(), {.width = 500, .height = 300, .title = "Звонок — план",
                                     .pid = ::getpid()});
  TestWindow nobody(xvfb_.display(), {.title = "no pid"});
  // Zeroed, and one byte longer than gethostname may fill, so the name ends in a null even if it
  // was cut.
  char host[256] = {};
  ::gethostname(host, sizeof host - 1);
  TestWindow here(xvfb_.display(), {.pid = ::getpid(), .clientMachine = host});
  TestWindow forwarded(xvfb_.display(), {.pid = ::getpid(), .clientMachine = "elsewhere.example"});
  TestWindow popUp(xvfb_.display(), {.pid = ::getpid(), .overrideRedirect = true});
  TestWindow above(xvfb_.display(), {.pid = ::getpid(), .state = "_NET_WM_STATE_ABOVE"});
  TestWindow hidden(xvfb_.display(), {.pid = ::getpid(), .state = "_NET_WM_STATE_HIDDEN"});
  TestWindow unmapped(xvfb_.display(), {.pid = ::getpid(), .mapped = false});

  ASSERT_TRUE(screen_->captureAllowed());
  std::vector<ScreenWindow> list = screen_->shareableWindows();

  const ScreenWindow* b = findWindow(list, back.id());
  ASSERT_NE(b, nullptr);
  // The fields are id, title, width, height, layer and owner. An ordinary window has layer 0, and
  // the owner pairs the looked-up identity with the window's class as its name.
  EXPECT_EQ(*b, (ScreenWindow{back.id(), "Zoom Meeting", 800, 500, 0,
                              ScreenApp{"us.zoom.xos", "zoom"}}));
  const ScreenWindow* f = findWindow(list, front.id());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->title, "Звонок — план");
  ASSERT_TRUE(f->owner);
  EXPECT_EQ(f->owner->name, "us.zoom.xos") << "without a class the identity names it";
  // Both pointers lead into the same vector, so the differences are list positions.
  EXPECT_LT(f - list.data(), b - list.data()) << "the frontmost comes first";

  const ScreenWindow* n = findWindow(list, nobody.id());
  ASSERT_NE(n, nullptr);
  EXPECT_FALSE(n->owner);
  ASSERT_NE(findWindow(list, here.id()), nullptr);
  EXPECT_TRUE(findWindow(list, here.id())->owner);
  ASSERT_NE(findWindow(list, forwarded.id()), nullptr);
  EXPECT_FALSE(findWindow(list, forwarded.id())->owner) << "its pid is another machine's";
  ASSERT_NE(findWindow(list, popUp.id()), nullptr);
  EXPECT_GT(findWindow(list, popUp.id())->layer, 0);
  ASSERT_NE(findWindow(list, above.id()), nullptr);
  EXPECT_GT(findWindow(list, above.id())->layer, 0);
  // Hidden and unmapped windows are left out of the list altogether, not marked in it.
  EXPECT_EQ(findWindow(list, hidden.id()), nullptr);
  EXPECT_EQ(findWindow(list, unmapped.id()), nullptr);
}

// The expected identity is the name of this test's own executable, so renaming that binary means
// changing the string here.
TEST_F(X11ScreenTest, TheRealProcessIdentityNamesOurOwnWindowByOurExecutable) {
  auto screen = makeX11ScreenCapture(processIdentityLookup(), xvfb_.display());
  TestWindow window(xvfb_.display(), {.title = "mine", .pid = ::getpid()});
  std::vector<ScreenWindow> list = screen->shareableWindows();
  const ScreenWindow* w = findWindow(list, window.id());
  ASSERT_NE(w, nullptr);
  ASSERT_TRUE(w->owner);
  EXPECT_EQ(w->owner->bundleID, "platform_integration_tests");
}

// A sandboxed application (in a pid namespace of its own, as Flatpak runs it) names its pid inside
// the sandbox; its window still belongs to its real process.
TEST_F(X11ScreenTest, AWindowFromAnotherPidNamespaceBelongsToItsRealProcess) {
  // up carries news from the children to the test; down tells the sandboxed child that it may
  // leave.
  int up[2];
  int down[2];
  ASSERT_EQ(::pipe(up), 0);
  ASSERT_EQ(::pipe(down), 0);
  pid_t outer = ::fork();
  ASSERT_GE(outer, 0);
  if (outer == 0) {
    // Stays -1 if the namespace is refused. The value is sent up as it is, and the test then
    // skips.
    pid_t inner = -1;
    // unshare moves only later children into the new pid namespace, not the caller, which is why a
    // second fork is needed.
    if (::unshare(CLONE_NEWPID) == 0) inner = ::fork();
    if (inner == 0) {  // pid 1 of the new namespace
      TestWindow window(xvfb_.display(), {.title = "sandboxed", .pid = ::getpid()});
      char signal = 'r';
      [[maybe_unused]] auto n = ::write(up[1], &signal, 1);
      // Blocks until the test has listed the windows. Leaving earlier would close the window under
      // it.
      n = ::read(down[0], &signal, 1);
      ::_exit(0);
    }
    // fork returned this pid as seen from outside the sandbox, which is the number the test and
    // the lookup have to deal in.
    [[maybe_unused]] auto n = ::write(up[1], &inner, sizeof inner);
    if (inner > 0) ::waitpid(inner, nullptr, 0);
    ::_exit(0);
  }
  pid_t inner = -1;
  char ready = 0;
  bool started = ::read(up[0], &inner, sizeof inner) == sizeof inner && inner > 0 &&
                 ::read(up[0], &ready, 1) == 1;
  // Keeps each pid the lookup is asked about, to show that the sandbox's own number is not among
  // them.
  std::vector<int> asked;
  std::vector<ScreenWindow> list;
  if (started) {
    auto screen = makeX11ScreenCapture(
        [&](int pid) -> std::optional<ScreenApp> {
          asked.push_back(pid);
          if (pid != inner) return std::nullopt;
          return ScreenApp{"org.telegram.desktop", "Telegram"};
        },
        xvfb_.display());
    list = screen->shareableWindows();
  }
  char go = 'g';
  // Sent even if nothing started. The test holds the read end of this pipe itself, so the write
  // cannot raise SIGPIPE when no child is there.
  [[maybe_unused]] auto n = ::write(down[1], &go, 1);
  ::waitpid(outer, nullptr, 0);
  for (int fd : {up[0], up[1], down[0], down[1]}) ::close(fd);
  // Skipping waits until the child is reaped and the pipes are closed, since GTEST_SKIP returns
  // from the test.
  if (!started) GTEST_SKIP() << "no permission to make a pid namespace here";

  auto sandboxed = std::find_if(list.begin(), list.end(),
                                [](const ScreenWindow& w) { return w.title == "sandboxed"; });
  ASSERT_NE(sandboxed, list.end());
  EXPECT_EQ(sandboxed->owner, (ScreenApp{"org.telegram.desktop", "Telegram"}));
  EXPECT_EQ(asked, std::vector<int>{inner}) << "pid 1 of the sandbox is not ours to ask about";
}

// A 400 × 400 window in a 1280 × 720 picture scales by the smaller of 3.2 and 1.8, giving 720 ×
// 720. The bars are (1280 - 720) / 2 = 280 wide, so x = 100 and x = 1180 lie in them, while x =
// 300 is just inside the window.
TEST_F(X11ScreenTest, StreamShowsTheWindowScaledToFitFollowsItsChangesAndStopsWhenItCloses) {
  // Square: black bars left and right of a 720 × 720 picture in the middle.
  TestWindow window(xvfb_.display(), {.width = 400, .height = 400, .colour = 0xff0000,
                                      .title = "Meet - abc-defg-hij", .pid = ::getpid()});
  auto stream = startStream(window.id());

  StreamFrame red;
  ASSERT_TRUE(recorder_.waitForColour(0xff0000, &red));
  EXPECT_EQ(red.status, FrameStatus::complete);
  ASSERT_EQ(red.picture->width(), 1280);
  ASSERT_EQ(red.picture->height(), 720);
  EXPECT_EQ(rgbAt(*red.picture, 100, 360), 0x000000u) << "left border";
  EXPECT_EQ(rgbAt(*red.picture, 1180, 360), 0x000000u) << "right border";
  EXPECT_TRUE(nearRgb(rgbAt(*red.picture, 300, 10), 0xff0000u));
  // The fourth byte of the first pixel, which lies in the left bar: the borders have to be opaque
  // as well.
  EXPECT_EQ(red.picture->data()[3], 255) << "opaque";

  window.fill(0x0000ff);
  EXPECT_TRUE(recorder_.waitForColour(0x0000ff)) << "a change brings a new picture";
  window.resize(1280, 720);
  window.fill(0x00ff00);
  StreamFrame green;
  ASSERT_TRUE(recorder_.waitForColour(0x00ff00, &green));

  window.close();
  EXPECT_EQ(recorder_.waitForStop(), "The window was closed");
  // Counted after the stop was reported: calling stop on a stream that has already ended must add
  // no frame.
  std::size_t count = recorder_.frameCount();
  stream->stop();
  EXPECT_EQ(recorder_.frameCount(), count);
}

TEST_F(X11ScreenTest, StreamFollowsTheWindowWhenItIsHiddenAndShownAgain) {
  TestWindow window(xvfb_.display(), {.width = 640, .height = 360, .colour = 0xff0000,
                                      .pid = ::getpid()});
  auto stream = startStream(window.id());
  ASSERT_TRUE(recorder_.waitForColour(0xff0000));
  window.unmap();
  window.map();
  // A colour not used before in this test, so only a picture read after the window came back can
  // match.
  window.fill(0x00ffff);
  EXPECT_TRUE(recorder_.waitForColour(0x00ffff)) << "the shown window's new contents are read";
  stream->stop();
}

TEST_F(X11ScreenTest, StreamEndsWithAReasonWhenTheDisplayGoesAway) {
  TestWindow window(xvfb_.display(), {.pid = ::getpid()});
  auto stream = startStream(window.id());
  // The window keeps its default fill, expected to be red. Seeing it proves the stream was running
  // before the server is taken away.
  ASSERT_TRUE(recorder_.waitForColour(0xff0000));
  xvfb_.crash();
  EXPECT_EQ(recorder_.waitForStop(), "The connection to the X display was lost");
  stream->stop();
  // The capture object outlives its server: listing throws, while captureAllowed answers false
  // without throwing.
  EXPECT_THROW(screen_->shareableWindows(), ScreenError);
  EXPECT_FALSE(screen_->captureAllowed());
}

TEST_F(X11ScreenTest, StartingOnAWindowThatIsGoneFails) {
  TestWindow window(xvfb_.display(), {.pid = ::getpid()});
  // Taken while the window is still open, to be used after it has closed.
  std::uint32_t id = window.id();
  window.close();
  EXPECT_THROW(startStream(id), ScreenError);
}

// The test above expects nobody to answer on the display after the crash: a server started by
// another test meanwhile must not get its number.
TEST(XvfbTest, ACrashedServersNumberStaysHeldUntilItsObjectGoes) {
  std::string crashed;
  {
    testing::Xvfb first;
    crashed = first.display();
    first.crash();
    // Started while first is still in scope, crashed but holding its number.
    testing::Xvfb second;
    EXPECT_NE(second.display(), crashed);
  }
  testing::Xvfb third;
  // No number is expected of the third server, only that a window can be opened on it.
  EXPECT_NO_THROW(TestWindow(third.display(), {}));
}

TEST(X11ScreenWithoutDisplayTest, CaptureIsNotAllowedAndListingFails) {
  // A display number on which no server is expected to answer.
  auto screen = makeX11ScreenCapture(zoomForOurPid, ":4093");
  EXPECT_FALSE(screen->captureAllowed());
  EXPECT_THROW(screen->shareableWindows(), ScreenError);
}

}  // namespace
}  // namespace pindrel::platform
