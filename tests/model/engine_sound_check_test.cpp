// The setup screen's sound check over the engine's real captures and meters, on simulated audio
// hardware: what the tick publishes, and nothing left running once it is dropped.
#include "model/engine_services.h"
#include "model/model_fixture.h"
#include "support/simulated_audio.h"

namespace pindrel::model::testing {
namespace {

using platform::PcmBuffer;
using platform::SampleType;

class EngineSoundCheckTest : public ModelTest {
 protected:
  pindrel::testing::SimulatedAudio audio{time, log};
  EngineSoundChecks checks{audio.services};

  ~EngineSoundCheckTest() override { model.reset(); }
};

TEST_F(EngineSoundCheckTest, TheTickPublishesTheRealMetersAndHidingThePanelStopsBothCaptures) {
  make(nullptr, &checks);
  start();
  model->setPhase(Phase::setup);
  model->setPanelVisible(true);
  model->updateSoundCheck();
  ASSERT_NE(model->soundCheck(), nullptr);
  EXPECT_EQ(audio.engines->liveEngines(), 1);
  EXPECT_EQ(audio.hardware.liveTaps(), 1);

  PcmBuffer mic({SampleType::float32, 48000, 2, true}, 4096);
  std::fill(mic.floatPlane(0).begin(), mic.floatPlane(0).end(), 0.5f);
  audio.engines->push(mic);
  audio.hardware.pushCycle(std::vector<float>(960, 0.25f), 2);
  advance(100ms);
  EXPECT_NEAR(model->micLevel().get(), 0.5f, 1e-3);
  EXPECT_NEAR(model->callLevel().get(), 0.25f, 1e-3);

  model->setPanelVisible(false);
  model->updateSoundCheck();
  EXPECT_EQ(model->soundCheck(), nullptr);
  EXPECT_EQ(audio.engines->liveEngines(), 0);
  EXPECT_EQ(audio.hardware.liveTaps(), 0);
}

}  // namespace
}  // namespace pindrel::model::testing
