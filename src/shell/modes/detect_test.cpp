/*
 * Feeds a call detector made-up processes and browser tabs and prints what it reports. Each
 * scenario is a timetable: whenever the detector asks, the sources look up the step for the time
 * elapsed, so the runtime's clock drives the script. A reported call end stops the detector and
 * schedules the next scenario with a fresh one, until the table is used up and the done callback
 * ends the loop. The detector, the recording flag and the start time are set anew for each
 * scenario.
 */
#include "shell/modes/detect_test.h"

#include <charconv>
#include <cstdio>

#include "shell/modes/modes.h"
#include "shell/services.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kNextScenario = 500ms;
constexpr const char* kMeetAddress = "https://meet.google.com/abc-defg-hij";

double toSeconds(platform::Duration span) { return std::chrono::duration<double>(span).count(); }

// printf's "%.*f", always in the C locale.
std::string fixed(double value, int decimals) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, result.ptr);
}

// "%5.1f s  ": the elapsed seconds right-aligned in five characters, then two blanks after "s".
std::string stamp(platform::Duration elapsed) {
  std::string number = fixed(toSeconds(elapsed), 1);
  // 4.0 becomes "  4.0"; a number of five or more characters stays whole.
  if (number.size() < 5) number.insert(0, 5 - number.size(), ' ');
  return number + " s  ";
}

}  // namespace

std::vector<DetectTestScenario> detectTestScenarios() {
  const auto chrome = *common::CallApp::byKey("chrome");
  const auto zoom = *common::CallApp::byKey("zoom");
  // Each step reads time, microphone, tab: the first scenario drops the microphone after 6 s and
  // keeps the tab, the second does the reverse, and the third has no tab at any time.
  return {
      {"chrome: meeting left, mic released", chrome, {{0s, true, true}, {6s, false, true}}},
      {"chrome: meeting tab closed, mic kept", chrome, {{0s, true, true}, {6s, true, false}}},
      {"zoom: mic released", zoom, {{0s, true, false}, {6s, false, false}}},
  };
}

const DetectTestStep& currentStep(const DetectTestScenario& scenario, platform::Duration elapsed) {
  // Searching from the end finds the latest step reached: with steps at 0 and 6 s, 5.9 s gives the
  // first and 6 s the second. The result refers into the scenario, which must outlive it.
  for (auto step = scenario.steps.rbegin(); step != scenario.steps.rend(); ++step) {
    if (step->at <= elapsed) return *step;
  }
  return scenario.steps.front();
}

std::string scenarioLine(const DetectTestScenario& scenario) { return "== " + scenario.name; }

std::string callStartedLine(platform::Duration elapsed) { return stamp(elapsed) + "call started"; }

std::string countdownLine(platform::Duration elapsed, std::optional<int> secondsLeft) {
  return stamp(elapsed) + "window: " +
         (secondsLeft ? "Call ended — stopping in " + std::to_string(*secondsLeft) + " s…"
                      : std::string("(no countdown)"));
}

std::string callEndedLine(platform::Duration elapsed, const std::string& reason,
                          platform::Duration tail) {
  return stamp(elapsed) + "CALL ENDED: " + reason + " (cut " + fixed(toSeconds(tail), 0) + " s)";
}

DetectTestRun::DetectTestRun(platform::Runtime& runtime, recording::Log& log, Print print,
                             std::function<void()> done)
    : runtime_(runtime), log_(log), print_(std::move(print)), done_(std::move(done)) {}

// A timer for the next scenario may still be pending; it checks this flag before it touches the
// object.
DetectTestRun::~DetectTestRun() { *alive_ = false; }

void DetectTestRun::start() { run(); }

platform::Duration DetectTestRun::elapsed() const {
  return runtime_.clock().steadyNow() - scenarioStart_;
}

void DetectTestRun::run() {
  if (index_ >= scenarios_.size()) {
    detector_.reset();
    if (done_) done_();
    return;
  }
  const DetectTestScenario& scenario = scenarios_[index_];
  print_(scenarioLine(scenario));
  detector_ = std::make_unique<model::CallDetector>(runtime_, log_);
  // Set before the detector starts, since the sources and the printed lines measure from it.
  scenarioStart_ = runtime_.clock().steadyNow();
  model::CallDetector& detector = *detector_;
  // The captured reference stays valid because scenarios_ does not change during the run.
  detector.processSource = [this, &scenario] {
    const auto& step = currentStep(scenario, elapsed());
    // Only the microphone varies; the process is present and plays audio throughout.
    return std::vector<recording::AudioProcess>{
        {.objectID = 1, .pid = 99999, .bundleID = scenario.app.bundleIDs.front(),
         .usesMic = step.mic, .playsAudio = true}};
  };
  detector.tabSource = [this, &scenario](const common::CallApp&,
                                         model::BrowserTabs::Completion done) {
    if (currentStep(scenario, elapsed()).tab) {
      done(model::BrowserTabs::Meeting{"Google Meet", kMeetAddress, "Meet – abc-defg-hij"});
    } else {
      done(model::BrowserTabs::NoMeeting{1});
    }
  };
  detector.autoRecord = true;
  recording_ = false;
  // The detector gets its answer from this flag, so a reported start looks like a recording under
  // way although none is made.
  detector.isRecording = [this] { return recording_; };
  detector.onCallStarted = [this](const model::CallDetector::Call&) {
    recording_ = true;
    print_(callStartedLine(elapsed()));
  };
  detector.onEnding = [this](std::optional<int> left) { print_(countdownLine(elapsed(), left)); };
  detector.onCallEnded = [this](const std::string& reason, platform::Duration tail) {
    recording_ = false;
    print_(callEndedLine(elapsed(), reason, tail));
    detector_->stop();
    ++index_;
    std::weak_ptr<bool> alive = alive_;
    // The next detector is made from a timer, because replacing this one here would destroy it
    // while its own callback is still running.
    runtime_.mainLoop().postAfter(kNextScenario, [this, alive] {
      if (auto live = alive.lock(); live && *live) run();
    });
  };
  detector.start();
}

int runDetectTest(const ModeChoice&) {
  platform::CommandLineLoop loop;
  Services services(loop);
  DetectTestRun run(
      services.runtime(), services.log(),
      [](const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
      },
      [&loop] { loop.quit(0); });
  loop.post([&run] { run.start(); });
  const int code = loop.run();
  services.log().flush();
  services.shutdown();
  return code;
}

}  // namespace pindrel::shell
