/*
 * Checks the echo cleaner at three levels: reading its switches, processing whole stretches of
 * sound, and the gate's decision for each block. In processing, the call is the canceller's
 * reference, while the microphone is delayed, cancelled and then scaled by a gain that follows the
 * gate. The fake canceller only counts calls and multiplies by a fixed factor, so expected samples
 * can be worked out by hand. Delay line, gain and gate history live on between calls, so blocks
 * must be fed in time order.
 */
#include "recording/echo_cleaner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "fake_echo_canceller.h"
#include "common/log.h"
#include "support/temp_home.h"
#include "support/test_log.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;
using testing::FakeCancellerLog;
using testing::fakeCancellers;
using testing::noCanceller;

// 400 ms at 48 samples per millisecond: 400 × 48 = 19,200, or 40 blocks of 480.
constexpr std::size_t kDefaultDelaySamples = 19'200;

// A stretch of `blocks` blocks, every sample `level` (a block's root mean square is then |level|).
std::vector<float> steady(std::size_t blocks, float level) {
  return std::vector<float>(blocks * kEchoBlock, level);
}

class EchoCleanerTest : public ::testing::Test {
 protected:
  // Flushes first so that lines still waiting are included, then ends the capture. It therefore
  // works once per beginCapture, and a test that wants to look twice must store a new capture in
  // between.
  std::string loggedLines() {
    pindrel::testing::testLog().flush();
    return pindrel::testing::testLog().endCapture(capture);
  }

  pindrel::testing::TempHome home;
  // Capturing begins before the test body runs, so the line that a cleaner logs while it is being
  // built is caught too.
  Log::CaptureId capture = pindrel::testing::testLog().beginCapture();
  FakeCancellerLog canceller;
};

TEST(EchoDelayTest, ParsesADecimalIntegerAndRejectsEverythingElse) {
  struct Case {
    std::optional<std::string_view> value;
    std::chrono::milliseconds delay;
  };
  // Accepted values are whole numbers from 0 to 10000 with an optional sign, and anything else
  // gives the default of 400 ms. A leading zero does not mean octal: "0250" is 250. The two
  // longest numbers exceed 32 and 64 bits and must also give the default, not a wrapped value.
  const Case cases[] = {
      {std::nullopt, 400ms}, {"", 400ms},       {"250", 250ms},     {"+250", 250ms},
      {"0", 0ms},            {"-0", 0ms},       {"0250", 250ms},    {"10000", 10'000ms},
      {"abc", 400ms},        {" 250", 400ms},   {"250 ", 400ms},    {"250x", 400ms},
      {"2.5", 400ms},        {"+", 400ms},      {"-", 400ms},       {"+-5", 400ms},
      {"--5", 400ms},        {"-1", 400ms},     {"-250", 400ms},    {"10001", 400ms},
      {"2147483788", 400ms}, {"99999999999999999999999", 400ms},   {"0x10", 400ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseEchoDelay(c.value), c.delay) << (c.value ? std::string(*c.value) : "absent");
  }
}

TEST(EchoSwitchesTest, TheDelayIsReadOnceAndThePresenceSwitchesEachTime) {
  // Each test runs in a process of its own, so this is the process's first read.
  pindrel::testing::ScopedEnv delay{"PINDREL_AEC_DELAY", "250"};
  pindrel::testing::ScopedEnv noAec{"PINDREL_NO_AEC", std::nullopt};
  pindrel::testing::ScopedEnv noGate{"PINDREL_NO_GATE", std::nullopt};
  EXPECT_EQ(EchoSwitches::fromEnvironment(), (EchoSwitches{.delay = 250ms}));
  pindrel::testing::ScopedEnv laterDelay{"PINDREL_AEC_DELAY", "100"};
  pindrel::testing::ScopedEnv laterNoAec{"PINDREL_NO_AEC", ""};  // present, whatever its value
  // A value of "0" still turns the gate off, since only the variable's presence counts.
  pindrel::testing::ScopedEnv laterNoGate{"PINDREL_NO_GATE", "0"};
  EXPECT_EQ(EchoSwitches::fromEnvironment(),
            (EchoSwitches{.delay = 250ms, .aecOff = true, .gateOff = true}));
}

TEST_F(EchoCleanerTest, TellsTheCancellerAStreamDelay140MsShorterThanTheLine) {
  struct Case {
    std::chrono::milliseconds delay;
    std::size_t samples;
    std::chrono::milliseconds streamDelay;
  };
  // The canceller is told the line's delay less 140 ms: 400 − 140 = 260 and 250 − 140 = 110.
  // Clearing the record each round and comparing it with a single entry also proves that one
  // cleaner creates exactly one canceller.
  for (const Case& c : {Case{400ms, 19'200, 260ms}, Case{250ms, 12'000, 110ms}}) {
    canceller.createdWith.clear();
    EchoCleaner cleaner(pindrel::testing::testLog(), {.delay = c.delay}, fakeCancellers(canceller));
    EXPECT_EQ(cleaner.delaySamples(), c.samples);
    EXPECT_EQ(canceller.createdWith, std::vector{c.streamDelay});
  }
  EXPECT_NE(loggedLines().find("Echo cleaner: on (Google WebRTC AEC3), only for the recording\n"),
            std::string::npos);
}

TEST_F(EchoCleanerTest, AMicrophoneImpulseComesOutOneDelayLater) {
  // The fake's factor of 0 would silence the microphone if it were used, so an impulse that
  // arrives at full height proves that the canceller is bypassed. The delay line still works with
  // cancelling off.
  EchoCleaner cleaner(pindrel::testing::testLog(), {.delay = 400ms, .aecOff = true}, fakeCancellers(canceller, 0.0f));
  // 50 blocks are 24,000 samples, long enough for the impulse to come out at sample 19,200.
  const auto call = steady(50, 0.0f);  // quiet: the gate stays open
  auto mic = steady(50, 0.0f);
  mic[0] = 1.0f;
  const auto out = cleaner.process(call, mic);
  ASSERT_EQ(out.size(), mic.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    ASSERT_EQ(out[i], i == kDefaultDelaySamples ? 1.0f : 0.0f) << i;
  }
  EXPECT_EQ(canceller.renders + canceller.captures, 0);  // PINDREL_NO_AEC
}

TEST_F(EchoCleanerTest, TheDelayLineCarriesOverFromOneStretchToTheNext) {
  EchoCleaner cleaner(pindrel::testing::testLog(), {.delay = 10ms}, fakeCancellers(canceller));
  auto mic = steady(2, 0.0f);
  mic[5] = 0.5f;
  const auto first = cleaner.process(steady(2, 0.0f), mic);
  EXPECT_EQ(first[480 + 5], 0.5f);  // 10 ms = one block
  const auto second = cleaner.process(steady(2, 0.0f), steady(2, 0.25f));
  EXPECT_EQ(second[0], 0.0f);       // the first stretch's last block
  EXPECT_EQ(second[480], 0.25f);
  // The canceller is called once per block on each side: two stretches of two blocks make four.
  EXPECT_EQ(canceller.renders, 4);
  EXPECT_EQ(canceller.captures, 4);
}

TEST_F(EchoCleanerTest, WithTheGateOffTheOutputIsTheCancelledDelayedMicrophone) {
  EchoCleaner cleaner(pindrel::testing::testLog(), {.delay = 10ms, .gateOff = true}, fakeCancellers(canceller, 0.5f));
  const auto call = steady(30, 0.5f);  // loud: would close the gate
  std::vector<float> mic(call.size());
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.1f * std::sin(0.01f * i);
  const auto out = cleaner.process(call, mic);
  for (std::size_t i = 0; i < out.size(); ++i) {
    // The first block is the line's initial silence. After it, each sample is the microphone one
    // block earlier, halved by the fake's factor, with no gain applied.
    const float expected = i < kEchoBlock ? 0.0f : 0.5f * mic[i - kEchoBlock];
    ASSERT_FLOAT_EQ(out[i], expected) << i;
  }
  EXPECT_EQ(cleaner.gate().gatedBlocks(), 0);
}

TEST_F(EchoCleanerTest, TheGainRampsAcrossEachBlockAndHalvesTheDistanceWhenClosing) {
  // A loud call and a microphone holding only its echo: the gate closes from the first block.
  EchoCleaner cleaner(pindrel::testing::testLog(), {.delay = 0ms}, fakeCancellers(canceller));
  const auto out = cleaner.process(steady(3, 0.5f), steady(3, 0.05f));
  // Closing moves the gain halfway towards 0.1 per block: 1 to 0.55, then 0.325, then 0.2125.
  const float gains[] = {1.0f, 0.55f, 0.325f, 0.2125f};
  for (std::size_t block = 0; block < 3; ++block) {
    const float from = gains[block];
    const float to = gains[block + 1];
    for (std::size_t j : {std::size_t{0}, std::size_t{240}, std::size_t{479}}) {
      // The ramp avoids steps in the sound: a block starts at exactly the gain the last one was
      // heading for. Halfway through the first block the gain is 1 − 0.45 × 240 / 480 = 0.775, so
      // 0.05 comes out as 0.03875.
      const float gain = from + (to - from) * static_cast<float>(j) / 480.0f;
      EXPECT_NEAR(out[block * kEchoBlock + j], gain * 0.05f, 1e-6) << block << " " << j;
    }
  }
}

TEST_F(EchoCleanerTest, WithoutACancellerTheMicrophonePassesUnchangedAndNothingIsLogged) {
  EchoCleaner cleaner(pindrel::testing::testLog(), {.delay = 400ms}, noCanceller());
  EXPECT_FALSE(cleaner.hasCanceller());
  // Without a canceller the 400 ms setting has no effect, and the gate is skipped as well: a call
  // at 0.9 would otherwise have muted this microphone.
  EXPECT_EQ(cleaner.delaySamples(), 0u);
  std::vector<float> mic(960);
  for (std::size_t i = 0; i < mic.size(); ++i) mic[i] = 0.001f * static_cast<float>(i);
  EXPECT_EQ(cleaner.process(steady(2, 0.9f), mic), mic);
  cleaner.logStats(true);
  const std::string lines = loggedLines();
  EXPECT_NE(lines.find("  Echo cleaner: not available — recording without it\n"), std::string::npos);
  EXPECT_EQ(lines.find("echo reduced"), std::string::npos);
}

TEST_F(EchoCleanerTest, WritesAStatisticsLineEvery6000BlocksAndAFinalOne) {
  EchoCleaner cleaner(pindrel::testing::testLog(), {.delay = 0ms},
                      fakeCancellers(canceller, 1.0f, EchoStatistics{.erleDb = 31.6, .delayMs = 3}));
  // 59.99 s of a loud call with its steady echo: no line yet.
  for (int i = 0; i < 5999; ++i) cleaner.process(steady(1, 0.5f), steady(1, 0.05f));
  EXPECT_EQ(loggedLines().find("echo reduced"), std::string::npos);
  // The check above ended the first capture, so a new one must be open before block 6000 writes
  // its line.
  capture = pindrel::testing::testLog().beginCapture();
  cleaner.process(steady(1, 0.5f), steady(1, 0.05f));
  cleaner.process(steady(2, 0.5f), steady(2, 0.5f));  // the user speaks: open
  cleaner.logStats(true);
  const std::string lines = loggedLines();
  // All but the first block was gated; the echo level is 0.05 / 0.5.
  EXPECT_NE(lines.find("  Echo cleaner: echo reduced by 32 dB, delay 3 ms; mic muted as echo 100% "
                       "of the time (echo level 0.100)\n"),
            std::string::npos)
      << lines;
  // A delay of 0 to 7 ms with a learned echo: the window may be too short.
  EXPECT_NE(lines.find("Echo cleaner: echo seems to arrive earlier than the window covers — tell "
                       "the developer\n"),
            std::string::npos);
  // The muted share covers only the blocks since the previous line: 0 of the 2 spoken ones.
  // Counted from the start it would still round to 100%. The learned echo level, however, carries
  // on.
  EXPECT_NE(lines.find("  Echo cleaner (end): echo reduced by 32 dB, delay 3 ms; mic muted as echo "
                       "0% of the time (echo level 0.100)\n"),
            std::string::npos)
      << lines;
}

TEST(EchoStatsLineTest, FormatsWithoutTheLocale) {
  pindrel::testing::ScopedEnv locale{"LC_ALL", "de_DE.UTF-8"};
  std::setlocale(LC_ALL, "");
  // The German locale writes a decimal comma, yet the echo level must keep its point. The share of
  // 12.5 appears as 12 because the exact half goes to the even number.
  EXPECT_EQ(echoStatsLine(false, {.erleDb = -1.0, .delayMs = -1}, 12.5, 0.3f),
            "Echo cleaner: echo reduced by -1 dB, delay -1 ms; mic muted as echo 12% of the time "
            "(echo level 0.300)");
  // The locale belongs to the whole process, so it is put back. The check above is an EXPECT, so
  // this line runs even if it fails.
  std::setlocale(LC_ALL, "C");
}

// --- the gate ---

TEST(EchoGateTest, AQuietCallNeverClosesTheGateNorTeachesIt) {
  EchoGate gate;
  for (int i = 0; i < 2000; ++i) {
    ASSERT_EQ(gate.answer(0.008f, 0.0f), EchoGate::kOpen);
  }
  // 0.3 is the starting ratio. Had these quiet blocks been learned from, their silent microphone
  // would have pulled it towards 0.
  EXPECT_EQ(gate.echoRatio(), 0.3f);
  EXPECT_EQ(gate.gatedBlocks(), 0);
}

TEST(EchoGateTest, LearnsTheEchoRatioFromALoudCall) {
  EchoGate gate;
  // The gate is closed from the first block on: with the starting ratio the limit is 0.3 × 2.5 ×
  // 0.2 + 0.003 = 0.153, and the echo is only 0.008. Once 0.04 is learned the limit falls to
  // 0.023, still above the echo.
  for (int i = 0; i < 325; ++i) gate.answer(0.2f, 0.2f * 0.04f);
  EXPECT_NEAR(gate.echoRatio(), 0.04f, 1e-6);  // more than half of the 600 ratios now
  EXPECT_EQ(gate.gatedBlocks(), 325);
}

TEST(EchoGateTest, StaysOpenFor19BlocksAfterTheUserLastSpoke) {
  EchoGate gate;
  const float far = 0.2f;
  const float echo = 0.2f * 0.04f;
  const float speech = 0.2f;  // above 0.3 × 2.5 × 0.2 + 0.003
  EXPECT_EQ(gate.answer(far, echo), EchoGate::kClosed);
  EXPECT_EQ(gate.answer(far, speech), EchoGate::kOpen);
  // The block with speech is open by itself, and the hold adds 19 more before the same echo closes
  // the gate again.
  for (int i = 0; i < EchoGate::kHoldBlocks; ++i) {
    EXPECT_EQ(gate.answer(far, echo), EchoGate::kOpen) << i;
  }
  EXPECT_EQ(gate.answer(far, echo), EchoGate::kClosed);
  // A quiet call opens the gate at once and clears the hold.
  EXPECT_EQ(gate.answer(far, speech), EchoGate::kOpen);
  for (int i = 0; i < 40; ++i) gate.answer(0.0f, 0.0f);  // the 400 ms of history run out
  EXPECT_EQ(gate.answer(far, echo), EchoGate::kClosed);
}

TEST(EchoGateTest, RemembersTheLoudestCallBlockOf400Ms) {
  EchoGate gate;
  // This block and the 39 after it make up the 40 blocks, or 400 ms, of history. The memory is
  // needed because echo can still arrive after the call has gone quiet. At a peak of 0.5 the limit
  // is 0.3 × 2.5 × 0.5 + 0.003 = 0.378, well above 0.2.
  gate.answer(0.5f, 0.0f);
  // For the next 39 blocks the peak is still 0.5, so a microphone at 0.2 is echo.
  for (int i = 0; i < 39; ++i) EXPECT_EQ(gate.answer(0.0f, 0.2f), EchoGate::kClosed) << i;
  // Then the peak is 0: the call is quiet.
  EXPECT_EQ(gate.answer(0.0f, 0.2f), EchoGate::kOpen);
}

TEST(EchoGateTest, AnsweringOpenWhenSwitchedOff) {
  EchoGate gate(/*off=*/true);
  // With the gate on, these levels would close it: 0.01 is far below the limit of 0.378 for a call
  // at 0.5.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(gate.answer(0.5f, 0.01f), EchoGate::kOpen);
}

TEST(EchoGateTest, GainStepsTowardsItsTarget) {
  EXPECT_FLOAT_EQ(EchoGate::nextGain(1.0f, 0.1f), 0.55f);
  EXPECT_FLOAT_EQ(EchoGate::nextGain(0.55f, 0.1f), 0.325f);
  // Opening covers 35% of the distance per block and closing covers half: 0.1 + 0.35 × 0.9 =
  // 0.415. A gain already at its target stays there.
  EXPECT_FLOAT_EQ(EchoGate::nextGain(0.1f, 1.0f), 0.415f);
  EXPECT_FLOAT_EQ(EchoGate::nextGain(1.0f, 1.0f), 1.0f);
}

}  // namespace
}  // namespace pindrel::recording
