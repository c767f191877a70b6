#pragma once
// The call-detection test: the real call detector run against scripted sources through three
// fixed scenarios, one after the other, printing when it reports a call starting, a countdown and
// the call's end. Lines are formatted in the C locale, whatever the process's locale.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/call_app.h"
#include "common/log.h"
#include "model/call_detector.h"
#include "platform/runtime/dispatch.h"

namespace pindrel::shell {

struct DetectTestStep {
  platform::Duration at;  // from the scenario's start
  bool mic = false;       // the application's process uses the microphone from then on
  bool tab = false;       // the browser shows a meeting tab from then on
};

struct DetectTestScenario {
  std::string name;
  common::CallApp app;
  std::vector<DetectTestStep> steps;  // in time order, the first at 0 s
};

// The fixed table, in the order run.
std::vector<DetectTestScenario> detectTestScenarios();
// The last step whose time has come at `elapsed`; the first step always qualifies.
const DetectTestStep& currentStep(const DetectTestScenario& scenario, platform::Duration elapsed);

// The printed lines; `elapsed` since the scenario's start.
std::string scenarioLine(const DetectTestScenario& scenario);
std::string callStartedLine(platform::Duration elapsed);
std::string countdownLine(platform::Duration elapsed, std::optional<int> secondsLeft);
std::string callEndedLine(platform::Duration elapsed, const std::string& reason,
                          platform::Duration tail);

// Runs the scenarios on `runtime`'s main loop. Main thread only.
class DetectTestRun {
 public:
  using Print = std::function<void(const std::string&)>;
  // `done` runs half a second after the last scenario's end.
  DetectTestRun(platform::Runtime& runtime, recording::Log& log, Print print,
                std::function<void()> done);
  ~DetectTestRun();
  void start();

 private:
  void run();
  platform::Duration elapsed() const;

  platform::Runtime& runtime_;
  recording::Log& log_;
  Print print_;
  std::function<void()> done_;
  std::vector<DetectTestScenario> scenarios_ = detectTestScenarios();
  std::size_t index_ = 0;
  platform::SteadyTime scenarioStart_{};
  bool recording_ = false;
  std::unique_ptr<model::CallDetector> detector_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace pindrel::shell
