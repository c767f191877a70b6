#include "recording/aec_bridge/pd_aec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

// Far-end noise that swells and fades like speech (steady noise the canceller takes for the
// room's own noise floor), and a near end that holds only its echo: `delayBlocks` later, at `gain`.
struct EchoPath {
  explicit EchoPath(std::size_t delayBlocks, float gain) : gain_(gain), line_(delayBlocks * PD_AEC_BLOCK) {}

  void next(std::vector<float>& far, std::vector<float>& near) {
    const float swell = 0.5f + 0.5f * std::sin(0.0628f * static_cast<float>(block_++));
    for (std::size_t i = 0; i < PD_AEC_BLOCK; ++i) {
      far[i] = swell * noise_(random_);
      line_.push_back(far[i]);
      near[i] = gain_ * line_.front();
      line_.erase(line_.begin());
    }
  }

 private:
  float gain_;
  int block_ = 0;
  std::vector<float> line_;
  std::mt19937 random_{7};
  std::normal_distribution<float> noise_{0.0f, 0.1f};
};

double energy(const std::vector<float>& block) {
  double sum = 0;
  for (float s : block) sum += static_cast<double>(s) * s;
  return sum;
}

TEST(EchoBridgeTest, ReportsNoFiguresBeforeTheFirstBlockAndIgnoresANullHandle) {
  pd_aec* aec = pd_aec_create(260);
  ASSERT_NE(aec, nullptr);
  double erle = 0;
  int32_t delay = 0;
  pd_aec_stats(aec, &erle, &delay);
  EXPECT_EQ(erle, -1.0);
  EXPECT_EQ(delay, -1);
  pd_aec_destroy(aec);
  pd_aec_destroy(nullptr);
  // A negative stream delay is taken as none.
  aec = pd_aec_create(-140);
  ASSERT_NE(aec, nullptr);
  pd_aec_destroy(aec);
}

TEST(EchoBridgeTest, RenderLeavesTheCallersSamplesAlone) {
  pd_aec* aec = pd_aec_create(0);
  std::vector<float> far(PD_AEC_BLOCK);
  for (std::size_t i = 0; i < far.size(); ++i) far[i] = 0.5f * std::sin(0.05f * static_cast<float>(i));
  const auto before = far;
  for (int k = 0; k < 10; ++k) pd_aec_render(aec, far.data());
  EXPECT_EQ(far, before);
  pd_aec_destroy(aec);
}

TEST(EchoBridgeTest, CancelsAnEchoAndKeepsItsFiguresCurrent) {
  pd_aec* aec = pd_aec_create(100);
  EchoPath path(/*delayBlocks=*/10, /*gain=*/0.3f);
  std::vector<float> far(PD_AEC_BLOCK);
  std::vector<float> near(PD_AEC_BLOCK);
  double inEnergy = 0;
  double outEnergy = 0;
  double earlyErle = 0;
  int32_t delay = 0;
  for (int block = 0; block < 600; ++block) {  // 6 s
    path.next(far, near);
    pd_aec_render(aec, far.data());
    if (block >= 400) inEnergy += energy(near);
    pd_aec_capture(aec, near.data());
    if (block >= 400) outEnergy += energy(near);
    if (block == 150) pd_aec_stats(aec, &earlyErle, &delay);
  }
  EXPECT_LT(outEnergy, inEnergy / 100) << "less than 20 dB of reduction";
  double erle = 0;
  pd_aec_stats(aec, &erle, &delay);
  EXPECT_GT(erle, 10.0);
  EXPECT_NE(erle, earlyErle);  // not stuck at an early block's figures
  EXPECT_NEAR(delay, 100, 8);
  pd_aec_destroy(aec);
}

}  // namespace
