/*
 * Checks that a copied PCM buffer has samples of its own and keeps format, length and capture
 * time, and that the number and size of planes follow from the interleaving flag.
 */
#include "platform/audio/pcm_buffer.h"

#include <gtest/gtest.h>

namespace pindrel::platform {
namespace {

TEST(PcmBuffer, CopyHoldsJustTheFramesInUseAndIsIndependent) {
  PcmBuffer buffer({SampleType::float32, 44100, 2, false}, 8);
  buffer.setFrameLength(3);
  buffer.floatPlane(0)[2] = 0.5f;
  buffer.floatPlane(1)[0] = -0.25f;
  buffer.captureTime = SteadyTime(std::chrono::seconds(7));

  PcmBuffer copy = buffer.copied();
  EXPECT_EQ(copy.format(), buffer.format());
  EXPECT_EQ(copy.frameCapacity(), 3);
  EXPECT_EQ(copy.frameLength(), 3);
  EXPECT_EQ(copy.floatPlane(0)[2], 0.5f);
  EXPECT_EQ(copy.floatPlane(1)[0], -0.25f);
  EXPECT_EQ(copy.captureTime, buffer.captureTime);
  buffer.floatPlane(0)[2] = 0.0f;  // the capture reuses its buffer
  EXPECT_EQ(copy.floatPlane(0)[2], 0.5f);

  PcmBuffer empty({SampleType::int16, 48000, 1, true}, 4);
  empty.setFrameLength(0);
  PcmBuffer emptyCopy = empty.copied();
  // A copy of zero frames still gets room for one, so the capacity is 1 while the length stays 0.
  EXPECT_EQ(emptyCopy.frameCapacity(), 1);
  EXPECT_EQ(emptyCopy.frameLength(), 0);
}

TEST(PcmBuffer, PlanesFollowTheLayout) {
  PcmBuffer interleaved({SampleType::float32, 48000, 3, true}, 10);
  EXPECT_EQ(interleaved.format().planeCount(), 1);
  // Interleaved channels share one plane: 10 frames times 3 channels give 30 samples. The planar
  // buffer below has three planes of 10 each.
  EXPECT_EQ(interleaved.floatPlane(0).size(), 30u);
  PcmBuffer planar({SampleType::int16, 48000, 3, false}, 10);
  EXPECT_EQ(planar.format().planeCount(), 3);
  EXPECT_EQ(planar.int16Plane(2).size(), 10u);
  EXPECT_EQ(planar.format().description(), "3 ch, 48000 Hz, int16, non-interleaved");
}

}  // namespace
}  // namespace pindrel::platform
