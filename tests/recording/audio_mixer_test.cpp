#include "recording/audio_mixer.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "fake_echo_canceller.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/virtual_time.h"
#include "common/log.h"
#include "support/temp_home.h"
#include "support/tracing_runtime.h"
#include "support/test_log.h"

namespace pindrel::recording {
namespace {

using namespace std::chrono_literals;
using testing::FakeCancellerLog;
using testing::fakeCancellers;
using testing::noCanceller;
using pindrel::testing::TracingRuntime;

struct Block {
  std::vector<float> samples;
  std::int64_t index;
};

class AudioMixerTest : public ::testing::Test {
 protected:
  // A mixer whose echo cleaner has no canceller: the microphone passes unchanged and undelayed.
  void makeMixer() { makeMixer(std::make_unique<EchoCleaner>(pindrel::testing::testLog(), EchoSwitches{}, noCanceller())); }
  void makeMixer(std::unique_ptr<EchoCleaner> echo) {
    mixer = std::make_unique<AudioMixer>(runtime, std::move(echo));
    mixer->onMixed = [this](const std::vector<float>& samples, std::int64_t index) {
      std::lock_guard lock(mutex);
      blocks.push_back({samples, index});
    };
  }

  std::vector<std::size_t> blockSizes() {
    runtime.runUntilIdle();
    std::lock_guard lock(mutex);
    std::vector<std::size_t> sizes;
    for (const auto& block : blocks) sizes.push_back(block.samples.size());
    return sizes;
  }

  std::vector<float> mixed() {
    runtime.runUntilIdle();
    std::lock_guard lock(mutex);
    std::vector<float> all;
    for (const auto& block : blocks) all.insert(all.end(), block.samples.begin(), block.samples.end());
    return all;
  }

  platform::VirtualRuntime runtime;
  pindrel::testing::TempHome home;
  std::unique_ptr<AudioMixer> mixer;
  std::mutex mutex;
  std::vector<Block> blocks;
};

std::vector<float> filled(std::size_t n, float value = 0.0f) { return std::vector<float>(n, value); }

TEST_F(AudioMixerTest, MixesWholeBlocksOnce50MsAreCommonToBothStreams) {
  makeMixer();
  mixer->pushCall(filled(2000));
  mixer->pushMic(filled(2000));
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{});
  mixer->pushCall(filled(400));
  mixer->pushMic(filled(400));
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{2400});
  mixer->pushCall(filled(5000));
  mixer->pushMic(filled(5000));
  EXPECT_EQ(blockSizes(), (std::vector<std::size_t>{2400, 4800}));
  // 200 of each are left; the flush pads them to one block.
  mixer->flush();
  EXPECT_EQ(blockSizes(), (std::vector<std::size_t>{2400, 4800, 480}));
}

TEST_F(AudioMixerTest, AddsTheStreamsAndClipsTheSum) {
  makeMixer();
  const float calls[] = {0.8f, -0.8f, 0.25f, -0.3f};
  const float mics[] = {0.5f, -0.5f, 0.5f, 0.1f};
  const float sums[] = {1.0f, -1.0f, 0.75f, -0.2f};
  std::vector<float> call;
  std::vector<float> mic;
  for (int k = 0; k < 4; ++k) {
    call.insert(call.end(), 600, calls[k]);
    mic.insert(mic.end(), 600, mics[k]);
  }
  mixer->pushCall(call);
  mixer->pushMic(mic);
  const auto out = mixed();
  ASSERT_EQ(out.size(), 2400u);
  for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(out[k * 600], sums[k]) << k;
}

TEST_F(AudioMixerTest, IndicesAreConsecutiveFromZero) {
  makeMixer();
  const std::size_t callPieces[] = {4096, 1000, 777, 9000, 3, 5000, 12000};
  const std::size_t micPieces[] = {512, 8000, 2048, 4096, 10000, 1, 9000};
  for (std::size_t k = 0; k < std::size(callPieces); ++k) {
    mixer->pushCall(filled(callPieces[k], 0.1f));
    mixer->pushMic(filled(micPieces[k], 0.1f));
  }
  const platform::Duration length = mixer->flush();
  runtime.runUntilIdle();
  std::lock_guard lock(mutex);
  ASSERT_GT(blocks.size(), 3u);
  std::int64_t next = 0;
  for (const auto& block : blocks) {
    EXPECT_EQ(block.index, next);
    EXPECT_EQ(block.samples.size() % kEchoBlock, 0u);
    next += static_cast<std::int64_t>(block.samples.size());
  }
  // The flush's length is the whole stream's, not only what it mixed itself.
  EXPECT_EQ(length, std::chrono::duration_cast<platform::Duration>(
                        std::chrono::duration<std::int64_t, std::ratio<1, 48000>>(next)));
}

TEST_F(AudioMixerTest, FlushPadsBothStreamsAndTheDelayLineIntoOneBlock) {
  FakeCancellerLog canceller;
  makeMixer(std::make_unique<EchoCleaner>(pindrel::testing::testLog(), EchoSwitches{.delay = 400ms, .gateOff = true},
                                         fakeCancellers(canceller)));
  const auto capture = pindrel::testing::testLog().beginCapture();
  mixer->pushCall(filled(1000, 0.1f));
  mixer->pushMic(filled(500, 0.2f));
  EXPECT_EQ(mixer->micDelay(), 400ms);
  // The first multiple of 480 from 1000 + 19 200 on, and the flush tells how long the mix is.
  EXPECT_EQ(mixer->flush(), 430ms);
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{20'640});
  pindrel::testing::testLog().flush();
  EXPECT_NE(pindrel::testing::testLog().endCapture(capture).find("Echo cleaner (end): "), std::string::npos);
  // The microphone comes out after the delay line.
  const auto out = mixed();
  EXPECT_FLOAT_EQ(out[999], 0.1f);
  EXPECT_FLOAT_EQ(out[19'200], 0.2f);
  EXPECT_FLOAT_EQ(out[19'699], 0.2f);
  EXPECT_FLOAT_EQ(out[19'700], 0.0f);
}

TEST_F(AudioMixerTest, FlushWithNothingLeftAndNoDelayDoesNothing) {
  makeMixer();
  const auto capture = pindrel::testing::testLog().beginCapture();
  EXPECT_EQ(mixer->micDelay(), 0ms);
  EXPECT_EQ(mixer->flush(), 0ms);
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{});
  pindrel::testing::testLog().flush();
  EXPECT_EQ(pindrel::testing::testLog().endCapture(capture), "");
}

TEST_F(AudioMixerTest, FlushWithACancellerAlwaysEmptiesTheDelayLine) {
  FakeCancellerLog canceller;
  makeMixer(std::make_unique<EchoCleaner>(pindrel::testing::testLog(), EchoSwitches{.delay = 400ms}, fakeCancellers(canceller)));
  mixer->flush();
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{19'200});
}

TEST(AudioMixerPadRuleTest, PadsAStreamThatStalledOrLiesFarBehind) {
  struct Case {
    std::size_t lead;
    std::optional<platform::Duration> silentFor;  // absent: nothing delivered yet
    bool padded;
  };
  const Case cases[] = {
      {96'000, 3s, false},           // exactly 2 s behind
      {96'001, 2001ms, true},        // stalled, more than 2 s behind
      {96'001, 2s, false},           // silent for exactly 2 s: not stalled yet
      {400'000, 1s, false},          // still delivering, the other runs ahead
      {400'000, std::nullopt, false},  // its first sound may still come, placed from the start
      {480'000, std::nullopt, false},  // exactly 10 s behind
      {480'001, std::nullopt, true},   // never delivered: the live file must go on
      {480'001, 0s, true},             // delivering, but far behind
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AudioMixer::padsLaggingStream(c.lead, c.silentFor), c.padded)
        << "lead " << c.lead << ", silent "
        << (c.silentFor ? std::to_string(c.silentFor->count()) + " ns" : "(never delivered)");
  }
}

TEST_F(AudioMixerTest, PadsAStalledMicrophoneOnceTheCallLeadsBy2s) {
  makeMixer();
  mixer->pushCall(filled(480, 0.1f));
  mixer->pushMic(filled(480, 0.1f));
  runtime.advance(2500ms);
  mixer->pushCall(filled(96'000, 0.1f));
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{});  // exactly 2 s ahead: no padding yet
  mixer->pushCall(filled(480, 0.1f));
  // The microphone is padded to 1 s behind the call and the padded part is mixed.
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{48'960});
}

TEST_F(AudioMixerTest, AMicrophoneThatNeverDeliveredIsPaddedOnceTheCallLeadsBy10s) {
  makeMixer();
  for (int second = 0; second < 10; ++second) {
    mixer->pushCall(filled(48'000, 0.1f));
    runtime.advance(1s);
  }
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{});  // exactly 10 s ahead
  mixer->pushCall(filled(480, 0.1f));
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{432'480});
  // From then on it counts as stalled: 2 s later it is padded again, to 1 s behind.
  for (int piece = 0; piece < 250; ++piece) {
    runtime.advance(10ms);
    mixer->pushCall(filled(480, 0.1f));
  }
  EXPECT_EQ(blockSizes(), (std::vector<std::size_t>{432'480, 96'480}));
}

// The captures as the track writers hand them on: 10 ms pieces, and after a stall the silence
// the writer fills the gap with, in pieces of at most 1 s, before the stream's next sound. Each
// step of pieces takes its 10 ms of `time`, when there is one.
struct Feed {
  AudioMixer& mixer;
  platform::VirtualRuntime* time = nullptr;
  static constexpr std::size_t kPiece = 480;

  void both(std::size_t pieces, float callValue = 0.0f, float micValue = 0.0f) {
    for (std::size_t i = 0; i < pieces; ++i) {
      mixer.pushCall(filled(kPiece, callValue));
      mixer.pushMic(filled(kPiece, micValue));
      tick();
    }
  }
  void callOnly(std::size_t pieces) {
    for (std::size_t i = 0; i < pieces; ++i) {
      mixer.pushCall(filled(kPiece));
      tick();
    }
  }
  void micOnly(std::size_t pieces) {
    for (std::size_t i = 0; i < pieces; ++i) {
      mixer.pushMic(filled(kPiece));
      tick();
    }
  }
  void tick() {
    if (time) time->advance(10ms);
  }
  static void gapSilence(std::size_t frames, const std::function<void(std::vector<float>)>& push) {
    while (frames > 0) {
      const std::size_t chunk = std::min<std::size_t>(frames, 48'000);
      push(filled(chunk));
      frames -= chunk;
    }
  }
};

std::vector<std::size_t> nonZeroIndices(const std::vector<float>& samples) {
  std::vector<std::size_t> found;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (samples[i] != 0.0f) found.push_back(i);
  }
  return found;
}

// 1 s of both streams, a 3 s stall of one, the stalled one's writer filling the gap with silence
// when it resumes, then an impulse in both streams at the same moment: it must come out on time
// (not 1 s or more late) with both impulses at the same index.
void expectAlignedAfterStall(AudioMixer& mixer, const std::function<std::vector<float>()>& mixed,
                             bool micStalls, platform::VirtualRuntime* time = nullptr) {
  Feed feed{mixer, time};
  feed.both(100);
  if (micStalls) {
    feed.callOnly(300);
    Feed::gapSilence(300 * Feed::kPiece, [&](std::vector<float> s) { mixer.pushMic(std::move(s)); });
  } else {
    feed.micOnly(300);
    Feed::gapSilence(300 * Feed::kPiece, [&](std::vector<float> s) { mixer.pushCall(std::move(s)); });
  }
  feed.both(1, 0.5f, 0.25f);
  feed.both(200);
  mixer.flush();
  const auto out = mixed();
  const auto hits = nonZeroIndices(out);
  ASSERT_EQ(hits.size(), Feed::kPiece);
  EXPECT_EQ(hits.front(), 400 * Feed::kPiece);
  EXPECT_FLOAT_EQ(out[hits.front()], 0.75f);
}

TEST_F(AudioMixerTest, AfterAMicrophoneStallBothStreamsStayAligned) {
  makeMixer();
  expectAlignedAfterStall(*mixer, [this] { return mixed(); }, /*micStalls=*/true, &runtime);
}

TEST_F(AudioMixerTest, AfterACallStallBothStreamsStayAligned) {
  makeMixer();
  expectAlignedAfterStall(*mixer, [this] { return mixed(); }, /*micStalls=*/false, &runtime);
}

TEST_F(AudioMixerTest, AStreamThatResumesWithSoundKeepsEverySample) {
  // Its writer filled nothing: the mixer's padding stays, and none of the new sound is dropped.
  makeMixer();
  Feed feed{*mixer, &runtime};
  feed.both(100);
  feed.callOnly(300);
  for (int i = 0; i < 100; ++i) mixer->pushMic(filled(Feed::kPiece, 0.01f));
  mixer->flush();
  const auto out = mixed();
  EXPECT_EQ(nonZeroIndices(out).size(), 100 * Feed::kPiece);
  // Its sound follows the silence put in once the call led by 2 s: 1 s of it behind the call.
  EXPECT_EQ(nonZeroIndices(out).front(), 201 * Feed::kPiece);
}

// A clock that stands still, so that no push looks like the end of a stall however the machine
// schedules the test.
class StillClock final : public platform::Clock {
 public:
  platform::SteadyTime steadyNow() const override { return steady_; }
  platform::WallTime wallNow() const override { return wall_; }

 private:
  platform::SteadyTime steady_ = std::chrono::steady_clock::now();
  platform::WallTime wall_ = std::chrono::system_clock::now();
};

// The mixer on real time, where a push that cannot lead to a mix or a pad does not wake its queue.
class LazyMixerTest : public ::testing::Test {
 protected:
  LazyMixerTest() : runtime(loop), tracing(runtime, &stillClock) {}

  AudioMixer& makeMixer() {
    mixer = std::make_unique<AudioMixer>(
        tracing, std::make_unique<EchoCleaner>(pindrel::testing::testLog(), EchoSwitches{}, noCanceller()));
    mixer->onMixed = [this](const std::vector<float>& samples, std::int64_t index) {
      std::lock_guard lock(mutex);
      blocks.push_back({samples, index});
    };
    return *mixer;
  }

  // The pushes' part of the trace, and what was mixed, once everything pushed has run.
  std::string pushWakes() {
    std::string trace = tracing.trace();
    mixer->flush();
    return trace;
  }
  std::vector<std::size_t> blockSizes() {
    std::lock_guard lock(mutex);
    std::vector<std::size_t> sizes;
    for (const auto& block : blocks) sizes.push_back(block.samples.size());
    return sizes;
  }
  std::vector<float> mixed() {
    std::lock_guard lock(mutex);
    std::vector<float> all;
    for (const auto& block : blocks) all.insert(all.end(), block.samples.begin(), block.samples.end());
    return all;
  }

  platform::CommandLineLoop loop;
  platform::RealRuntime runtime;
  StillClock stillClock;
  TracingRuntime tracing;
  pindrel::testing::TempHome home;
  std::mutex mutex;
  std::vector<Block> blocks;
  std::unique_ptr<AudioMixer> mixer;  // last: goes first, while what its callback uses lives
};

TEST_F(LazyMixerTest, OnlyAPushThatCanLeadToAMixWakesTheMixer) {
  AudioMixer& m = makeMixer();
  m.pushCall(filled(2000));
  m.pushMic(filled(2000));
  m.pushMic(filled(400));
  m.pushCall(filled(400));  // 2400 in common
  EXPECT_EQ(pushWakes(), "LLLW");
  EXPECT_EQ(blockSizes(), (std::vector<std::size_t>{2400}));
}

TEST_F(LazyMixerTest, AStreamThatNeverDeliveredWakesItOnceTheOtherLeadsBy10s) {
  AudioMixer& m = makeMixer();
  for (int i = 0; i < 201; ++i) m.pushCall(filled(2400));
  EXPECT_EQ(pushWakes(), std::string(200, 'L') + "W");
  // Padded to 1 s behind the call and mixed, as a mixer woken by every push does.
  EXPECT_EQ(blockSizes().front(), 434'400u);
}

TEST_F(LazyMixerTest, AStreamThatDeliveredWakesItOnceTheOtherLeadsBy2s) {
  // Whether it stalled is the drain's to see, on the clock: the push that may find it must run.
  AudioMixer& m = makeMixer();
  m.pushMic(filled(480));
  for (int i = 0; i < 41; ++i) m.pushCall(filled(2400));
  EXPECT_EQ(pushWakes(), std::string(41, 'L') + "W");
  // Not stalled on a clock that stands still, so not padded: only the flush mixes.
  EXPECT_EQ(blockSizes(), std::vector<std::size_t>{98'400});
}

TEST_F(LazyMixerTest, MixesExactlyWhatAMixerWokenByEveryPushMixes) {
  // The captures' own cadence (the call in 50 ms hand-offs, the microphone in 4096-frame
  // blocks), a 3 s stall of the microphone and the silence its writer fills the gap with, with
  // every sample telling its place.
  auto feed = [](AudioMixer& m) {
    float value = 0;
    auto piece = [&](std::size_t n) {
      std::vector<float> out(n);
      for (float& sample : out) sample = (value += 1e-6f);
      return out;
    };
    std::size_t call = 0, mic = 0;
    for (int step = 0; step < 1200; ++step) {
      const bool micStalls = step >= 300 && step < 600;
      if (step == 600) {
        Feed::gapSilence(call - mic, [&](std::vector<float> s) { m.pushMic(std::move(s)); });
        mic = call;
      }
      if (call <= mic || micStalls) {
        m.pushCall(piece(2400));
        call += 2400;
      } else {
        m.pushMic(piece(4096));
        mic += 4096;
      }
    }
    m.flush();
  };
  platform::VirtualRuntime eagerTime;
  AudioMixer eager(eagerTime, std::make_unique<EchoCleaner>(pindrel::testing::testLog(), EchoSwitches{}, noCanceller()));
  std::vector<Block> eagerBlocks;
  eager.onMixed = [&](const std::vector<float>& samples, std::int64_t index) {
    eagerBlocks.push_back({samples, index});
  };
  feed(eager);
  feed(makeMixer());
  EXPECT_NE(tracing.trace().find('L'), std::string::npos) << "some pushes waited";
  std::lock_guard lock(mutex);
  ASSERT_EQ(blocks.size(), eagerBlocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].index, eagerBlocks[i].index) << "block " << i;
    EXPECT_EQ(blocks[i].samples, eagerBlocks[i].samples) << "block " << i;
  }
}

TEST_F(LazyMixerTest, StreamsStayAlignedAfterAStall) {
  for (bool micStalls : {true, false}) {
    blocks.clear();
    expectAlignedAfterStall(makeMixer(), [this] { return mixed(); }, micStalls);
  }
}

}  // namespace
}  // namespace pindrel::recording
