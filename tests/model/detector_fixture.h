#pragma once
// A call detector on virtual time, fed by a scripted process list and a scripted tab source, its
// reports and log lines collected for checks.

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/call_app.h"
#include "common/log.h"
#include "model/call_detector.h"
#include "platform/runtime/virtual_time.h"
#include "support/log_lines.h"
#include "support/temp_home.h"

namespace pindrel::model::testing {

using common::CallApp;
using recording::AudioProcess;
using namespace std::chrono_literals;

inline CallApp app(std::string_view key) { return *CallApp::byKey(key); }

inline BrowserTabs::Meeting meetTab(std::string title = "Meet – abc-defg-hij") {
  return {"Google Meet", "https://meet.google.com/abc-defg-hij", std::move(title)};
}

class DetectorTest : public ::testing::Test {
 protected:
  // How the scripted tab source answers a request.
  enum class TabAnswer {
    inside,  // inside the request, as the test mode's source does
    posted,  // on the main loop, after the request has returned
    held,    // only when the test calls deliverTabs()
  };

  platform::VirtualRuntime time;  // first member: destroyed last
  pindrel::testing::TempHome home;
  recording::Log log{home.root() / "detector.log", time.clock(), -1};
  pindrel::testing::LogLines logged{log};
  platform::SteadyTime startedAt = time.clock().steadyNow();

  std::vector<AudioProcess> processes;
  BrowserTabs::Result tabs = BrowserTabs::NoMeeting{1};
  TabAnswer tabAnswer = TabAnswer::inside;
  int tabRequests = 0;
  std::deque<std::function<void()>> heldTabs;
  std::vector<std::string> events;
  bool recordingExists = false;
  std::optional<CallDetector> detector;

  DetectorTest() { make(); }

  void make() {
    detector.emplace(time, log);
    detector->myPID = 4242;
    detector->processSource = [this] { return processes; };
    detector->tabSource = [this](const CallApp&, BrowserTabs::Completion done) {
      ++tabRequests;
      auto answer = [done = std::move(done), result = tabs] { done(result); };
      switch (tabAnswer) {
        case TabAnswer::inside: answer(); return;
        case TabAnswer::posted: time.mainLoop().post(std::move(answer)); return;
        case TabAnswer::held: heldTabs.push_back(std::move(answer)); return;
      }
    };
    detector->isRecording = [this] { return recordingExists; };
    detector->onCallStarted = [this](const CallDetector::Call& call) {
      events.push_back(at() + " started: " + call.reason);
    };
    detector->onEnding = [this](std::optional<int> left) {
      events.push_back(at() + " ending " + (left ? std::to_string(*left) : std::string("-")));
    };
    detector->onCallEnded = [this](const std::string& reason, platform::Duration tail) {
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(tail).count();
      events.push_back(at() + " ended: " + reason + " (tail " + std::to_string(ms) + " ms)");
    };
  }

  // Whole seconds since the test began.
  std::string at() const {
    return std::to_string(
        std::chrono::duration_cast<std::chrono::seconds>(time.clock().steadyNow() - startedAt)
            .count());
  }

  // One process of `bundleID` (its pid made from its place) with the given use.
  void set(std::vector<AudioProcess> list) { processes = std::move(list); }
  static AudioProcess process(std::string bundleID, bool mic, bool sound, std::int32_t pid = 100,
                              recording::ObjectID object = 1) {
    return AudioProcess{object, pid, std::move(bundleID), mic, sound};
  }

  void start() {
    startedAt = time.clock().steadyNow();
    detector->start();
    time.runUntilIdle();
  }
  void advance(platform::Duration span) { time.advance(span); }
  // Advances to whole second `second` since start() (ticks included).
  void until(int second) {
    const auto target = startedAt + std::chrono::seconds(second);
    time.advance(target - time.clock().steadyNow());
  }

  void deliverTabs() {
    while (!heldTabs.empty()) {
      auto answer = std::move(heldTabs.front());
      heldTabs.pop_front();
      answer();
    }
  }

  // The log's messages so far, without their time stamps.
  std::vector<std::string> logLines() { return logged.all(); }
  int logCount(const std::string& message) { return logged.count(message); }
};

}  // namespace pindrel::model::testing
