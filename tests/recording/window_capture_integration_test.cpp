// The meeting window end to end on a private Xvfb: a window of a known colour and title, made
// as another application would, is listed with its owner, recognised, captured in its colour,
// and its closing stops the capture with a reason. Frames come on the server's real time: the
// test waits for each event, with a bound.

#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include "platform/screen/screen.h"
#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "recording/window_capture.h"
#include "support/pictures.h"
#include "support/temp_home.h"
#include "support/test_log.h"
#include "support/xvfb.h"

namespace pindrel::recording {
namespace {

using Seconds = WindowCapture::Seconds;

constexpr auto kEventBound = std::chrono::seconds(20);

class MeetingWindowOnXvfbTest : public ::testing::Test {
 protected:
  platform::VirtualRuntime runtime_;
  testing::TempHome home_;
  testing::Xvfb xvfb_;
  // Our own process stands for the call application.
  std::unique_ptr<platform::ScreenCapture> screen_ = platform::makeX11ScreenCapture(
      [](int pid) -> std::optional<platform::ScreenApp> {
        if (pid != ::getpid()) return std::nullopt;
        return platform::ScreenApp{"us.zoom.xos", ""};
      },
      xvfb_.display());

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<std::uint32_t, Seconds>> frames_;  // centre colour, time
};

TEST_F(MeetingWindowOnXvfbTest, ListedRecognisedCapturedInItsColourAndStoppedWhenClosed) {
  testing::TestWindow window(xvfb_.display(), {.width = 960,
                                               .height = 540,
                                               .colour = 0x2080c0,
                                               .title = "Zoom Meeting — Планёрка",
                                               .pid = ::getpid(),
                                               .windowClass = "zoom"});
  testing::TestWindow other(xvfb_.display(), {.width = 1200, .height = 800, .colour = 0x00ff00,
                                              .title = "Notes", .pid = ::getpid() + 1});

  auto list = WindowCapture::windows(*screen_, std::string("pindrel-recorder"));
  auto listed = std::find_if(list.begin(), list.end(),
                             [&](const CapturableWindow& w) { return w.window.id == window.id(); });
  ASSERT_NE(listed, list.end());
  EXPECT_EQ(listed->window, (MeetingWindow{window.id(), "Zoom", "us.zoom.xos",
                                           "Zoom Meeting — Планёрка", {960, 540}}));
  EXPECT_TRUE(WindowCapture::isMeetingTitle(listed->window.title, std::nullopt));
  auto chosen = WindowCapture::meetingWindow(common::AudioSource{}, list);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->window.id, window.id());

  auto capture = std::make_unique<WindowCapture>(
      *screen_, runtime_, pindrel::testing::testLog(), chosen->window, [] { return Seconds(3.25); },
      [this](platform::media::Picture picture, Seconds at) {
        std::lock_guard lock(mutex_);
        frames_.emplace_back(testing::centreRgb(*picture), at);
        changed_.notify_all();
      });
  capture->start(chosen->screenWindow);
  {
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(changed_.wait_for(lock, kEventBound, [&] { return !frames_.empty(); }));
    EXPECT_TRUE(testing::nearRgb(frames_.front().first, 0x2080c0u)) << std::hex << frames_.front().first;
    EXPECT_EQ(frames_.front().second, Seconds(3.25));
  }

  window.close();
  for (auto waited = std::chrono::milliseconds(0); !capture->stoppedReason() && waited < kEventBound;
       waited += std::chrono::milliseconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(10));
  }
  EXPECT_EQ(capture->stoppedReason(), "The window was closed");
  capture->stop();
  EXPECT_GE(capture->frames(), 1);
}

}  // namespace
}  // namespace pindrel::recording
