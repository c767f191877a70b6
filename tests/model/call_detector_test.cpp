#include "model/call_detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "model/detector_fixture.h"

namespace pindrel::model::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

constexpr const char* kChrome = "com.google.Chrome";
constexpr const char* kZoom = "us.zoom.xos";

std::vector<std::string> countdown(int from, int second, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(std::to_string(second + i) + " ending " + std::to_string(from - i));
  }
  return out;
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST_F(DetectorTest, BrowserMeetingEndsTenSecondsAfterTheMicrophoneIsReleased) {
  tabs = meetTab();
  set({process(kChrome, true, true)});
  start();
  until(5);
  set({process(kChrome, false, true)});
  until(20);
  EXPECT_THAT(events,
              ElementsAreArray(concat(
                  {{"2 started: Google Chrome is using the microphone and has a meeting tab: "
                    "https://meet.google.com/abc-defg-hij"},
                   countdown(10, 6, 10),
                   {"16 ending -",
                    "16 ended: Google Chrome released the microphone 10 s ago (tail 10000 ms)"}})));
}

TEST_F(DetectorTest, ClosedMeetingTabEndsTheCallAfterFourSeconds) {
  tabs = meetTab();
  set({process(kChrome, true, true)});
  start();
  until(5);
  tabs = BrowserTabs::NoMeeting{1};
  until(20);
  EXPECT_THAT(events, ElementsAreArray(concat(
                          {{"2 started: Google Chrome is using the microphone and has a meeting "
                            "tab: https://meet.google.com/abc-defg-hij"},
                           countdown(4, 6, 4),
                           {"10 ending -", "10 ended: the Google Meet tab was closed (tail 4000 ms)"}})));
  EXPECT_EQ(logCount("Google Chrome: no meeting tab any more"), 1);
}

TEST_F(DetectorTest, CallAppCallStartsAtThreeSecondsAndSaysWhetherItPlaysSound) {
  set({process(kZoom, true, false)});
  start();
  until(2);
  EXPECT_THAT(events, IsEmpty());
  until(3);
  EXPECT_THAT(events, ElementsAre("3 started: Zoom is using the microphone for 3 s (sound out: no)"));
}

}  // namespace
}  // namespace pindrel::model::testing
