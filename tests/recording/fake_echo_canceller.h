#pragma once
// A canceller double: records what the echo cleaner hands it and scales the near end by a fixed
// factor (0 cancels everything, 1 passes it through).

#include <memory>
#include <vector>

#include "recording/echo_cleaner.h"

namespace pindrel::recording::testing {

struct FakeCancellerLog {
  std::vector<std::chrono::milliseconds> createdWith;
  int renders = 0;
  int captures = 0;
};

class FakeCanceller final : public EchoCanceller {
 public:
  FakeCanceller(FakeCancellerLog& log, float nearScale, EchoStatistics stats)
      : log_(log), nearScale_(nearScale), stats_(stats) {}
  void render(std::span<const float, kEchoBlock>) override { ++log_.renders; }
  void capture(std::span<float, kEchoBlock> near) override {
    ++log_.captures;
    for (float& sample : near) sample *= nearScale_;
  }
  EchoStatistics statistics() override { return stats_; }

 private:
  FakeCancellerLog& log_;
  float nearScale_;
  EchoStatistics stats_;
};

// A factory for EchoCleaner that makes FakeCancellers writing to `log`.
inline CancellerFactory fakeCancellers(FakeCancellerLog& log, float nearScale = 1.0f,
                                       EchoStatistics stats = {}) {
  return [&log, nearScale, stats](std::chrono::milliseconds streamDelay) {
    log.createdWith.push_back(streamDelay);
    return std::make_unique<FakeCanceller>(log, nearScale, stats);
  };
}

// A factory that never makes a canceller, as when the module cannot be created.
inline CancellerFactory noCanceller() {
  return [](std::chrono::milliseconds) { return std::unique_ptr<EchoCanceller>(); };
}

}  // namespace pindrel::recording::testing
