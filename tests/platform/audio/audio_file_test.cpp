/*
 * Checks the two halves of the audio path: a track file that encodes mono float samples to AAC,
 * and a converter that turns PCM buffers of other layouts and rates into 48 kHz mono. The file
 * tests write generated tones, close the file by finish() or by destruction, and only then probe
 * or decode it with outside tools. The converter tests feed constant channels, whose mean is known
 * exactly, or a tone in consecutive blocks through one converter. Misuse is expected to surface as
 * AudioFileError.
 */
#include "platform/audio/audio_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/audio_probe.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

using testing::TempHome;

// The phase starts at zero and sample i stands for i / rate seconds, so the rate must match the
// format the samples are later written as. At 440 Hz and 48000 a period is about 109 samples.
std::vector<float> sine(int frames, double hz, float amplitude, double rate = 48000) {
  std::vector<float> out(static_cast<size_t>(frames));
  for (int i = 0; i < frames; ++i) {
    out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * hz * i / rate));
  }
  return out;
}

TEST(AacTrackFile, WritesMonoAac96kAt48kThatPlaysBackTheSignal) {
  TempHome home;
  auto path = home.root() / "mic.m4a";
  auto signal = sine(96000, 440, 0.5f);
  {
    // The inner scope destroys the writer before the file is probed.
    auto file = createAacTrackFile(path);
    // Blocks of odd lengths: the FIFO, not the caller, cuts the encoder's frames.
    size_t at = 0;
    // The 4096 blocks run until they pass the middle, at 12 * 4096 = 49152. From there each other
    // size is written once and breaks out, which brings the position to 51541.
    for (size_t block : {4096u, 1u, 7u, 1023u, 1025u, 333u}) {
      for (; at + block <= signal.size() && block > 0;) {
        file->write(std::span(signal).subspan(at, block));
        at += block;
        if (at > signal.size() / 2) break;
      }
    }
    // The remaining 44459 samples go in as one large block.
    file->write(std::span(signal).subspan(at));
    file->finish();
  }
  auto info = testing::probeAudio(path);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->codec, "aac");
  EXPECT_NE(info->formatNames.find("m4a"), std::string::npos);
  EXPECT_EQ(info->sampleRate, 48000);
  EXPECT_EQ(info->channels, 1);
  // 96 kbit/s is the encoder's target; a plain tone needs fewer bits, never more.
  EXPECT_GT(info->bitRate, 48000);
  EXPECT_LT(info->bitRate, 110000);
  // AAC codes whole frames of 1024 samples, about 21 ms each, so the duration may be slightly off
  // the two seconds written.
  EXPECT_NEAR(info->duration, 2.0, 0.05);

  auto decoded = testing::decodeMono48k(path);
  ASSERT_GE(decoded.size(), 95000u);
  // A sine's RMS is its amplitude over the square root of 2, here about 0.354. Starting 4800
  // samples in leaves out the first 0.1 s, where the codec is still settling.
  EXPECT_NEAR(testing::rms(decoded, 4800, 91200), 0.5 / std::sqrt(2.0), 0.02);
}

// The encoder is fed in bursts of frames; how the samples came, and where a burst ends, must not
// change a single decoded sample, also for what is still waiting for a burst at finish().
TEST(AacTrackFile, TheSoundIsTheSameHoweverItsBlocksCame) {
  TempHome home;
  // 3.3 s: the last burst is cut short and ends in a partial frame.
  auto signal = sine(158400, 440, 0.5f);
  // Writes the whole signal in blocks of one size and returns the decoded result. The last block
  // is clipped because a subspan past the end is undefined: with 4096, 38 full blocks leave 2752
  // samples.
  auto write = [&](const std::string& name, std::size_t block) {
    auto path = home.root() / name;
    auto file = createAacTrackFile(path);
    for (std::size_t at = 0; at < signal.size(); at += block) {
      file->write(std::span(signal).subspan(at, std::min(block, signal.size() - at)));
    }
    file->finish();
    return testing::decodeMono48k(path);
  };
  const auto atOnce = write("once.m4a", signal.size());
  // Without this, decodes that all came back empty would compare as equal below.
  ASSERT_GE(atOnce.size(), signal.size());
  for (std::size_t block : {480u, 2400u, 4096u, 1024u * 12u}) {
    // The same file name is used each time, so creating a track must also replace an existing
    // file.
    EXPECT_EQ(write("blocks.m4a", block), atOnce) << "blocks of " << block;
  }
}

TEST(AacTrackFile, FinishWithoutSamplesStillLeavesAReadableFile) {
  TempHome home;
  auto path = home.root() / "call.m4a";
  // The temporary writer is destroyed at the end of this statement, so the file is closed before
  // ffprobe opens it.
  createAacTrackFile(path)->finish();
  // A track with no samples has no stream to list, but the file is whole.
  auto result = testing::runProcess("/usr/bin/ffprobe", {"-v", "error", path.string()});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.err, "");
}

TEST(AacTrackFile, DestroyingWithoutFinishClosesTheFile) {
  TempHome home;
  auto path = home.root() / "call.m4a";
  auto signal = sine(48000, 1000, 0.25f);
  // The writer dies at the semicolon without finish(), so its destructor alone has to complete the
  // file.
  createAacTrackFile(path)->write(signal);
  auto info = testing::probeAudio(path);
  ASSERT_TRUE(info);
  EXPECT_NEAR(info->duration, 1.0, 0.05);
}

TEST(AacTrackFile, WriteAfterFinishAndAnUnwritableFolderAreErrors) {
  TempHome home;
  EXPECT_THROW(createAacTrackFile(home.root() / "missing" / "mic.m4a"), AudioFileError);
  auto file = createAacTrackFile(home.root() / "mic.m4a");
  file->finish();
  std::vector<float> block(100, 0.1f);
  EXPECT_THROW(file->write(block), AudioFileError);
  // A second finish() must be harmless, since an owner may call it on more than one path.
  EXPECT_NO_THROW(file->finish());
}

// One constant value per channel: the converter's output is their mean.
struct DownmixCase {
  const char* name;
  AudioFormat format;
  // Needs one entry per channel of the format; constantBuffer indexes it without a check.
  std::vector<float> channelValues;
  float expected;
};

// Interleaved data lives in plane 0 with the channels side by side, so the second channel of
// stereo frame 3 is at index 3 * 2 + 1 = 7. Planar data has one plane per channel, indexed by
// frame alone.
PcmBuffer constantBuffer(const AudioFormat& format, const std::vector<float>& values, int frames) {
  PcmBuffer buffer(format, frames);
  for (int ch = 0; ch < format.channels; ++ch) {
    for (int i = 0; i < frames; ++i) {
      switch (format.sampleType) {
        case SampleType::float32:
          if (format.interleaved) {
            buffer.floatPlane(0)[i * format.channels + ch] = values[ch];
          } else {
            buffer.floatPlane(ch)[i] = values[ch];
          }
          break;
        case SampleType::int16: {
          // 0.5 becomes 16384. Values must stay below 1, because 1.0 would give 32768, which does
          // not fit in 16 bits.
          auto sample = static_cast<std::int16_t>(values[ch] * 32768.0f);
          if (format.interleaved) {
            buffer.int16Plane(0)[i * format.channels + ch] = sample;
          } else {
            buffer.int16Plane(ch)[i] = sample;
          }
          break;
        }
      }
    }
  }
  return buffer;
}

TEST(MonoConverter, DownmixIsTheMeanOfTheChannels) {
  const DownmixCase cases[] = {
      {"mono passes", {SampleType::float32, 48000, 1, false}, {0.5f}, 0.5f},
      {"stereo equal, not 3 dB louder", {SampleType::float32, 48000, 2, false}, {0.5f, 0.5f}, 0.5f},
      {"stereo one side", {SampleType::float32, 48000, 2, false}, {0.8f, 0.0f}, 0.4f},
      {"stereo interleaved", {SampleType::float32, 48000, 2, true}, {0.6f, 0.2f}, 0.4f},
      {"three channels", {SampleType::float32, 48000, 3, false}, {0.3f, 0.3f, 0.9f}, 0.5f},
      {"int16 stereo interleaved", {SampleType::int16, 48000, 2, true}, {0.5f, 0.25f}, 0.375f},
      {"int16 planar six", {SampleType::int16, 48000, 6, false}, {0.6f, 0, 0, 0, 0, 0}, 0.1f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MonoConverter converter(c.format);
    auto out = converter.convert(constantBuffer(c.format, c.channelValues, 4096));
    // The cases are all at 48 kHz, so no resampling takes place and as many frames come out as
    // went in.
    ASSERT_EQ(out.size(), 4096u);
    // The tolerance covers the int16 cases, where 0.6 is cut to 19660 / 32768.
    EXPECT_NEAR(out[0], c.expected, 1e-3);
    EXPECT_NEAR(out[4095], c.expected, 1e-3);
  }
}

TEST(MonoConverter, ResamplesBlockByBlockWithoutLosingSamples) {
  AudioFormat format{SampleType::float32, 44100, 1, false};
  // One converter serves all blocks, because the resampling filter needs the end of one block to
  // continue smoothly into the next.
  MonoConverter converter(format);
  auto signal = sine(44100 * 2, 440, 0.5f, 44100);
  std::vector<float> out;
  // The signal's 88200 samples divide into exactly 200 blocks of 441, so the copy below never
  // reads past the end.
  for (size_t at = 0; at < signal.size(); at += 441) {
    PcmBuffer buffer(format, 441);
    std::copy_n(signal.begin() + static_cast<long>(at), 441, buffer.floatPlane(0).begin());
    auto part = converter.convert(buffer);
    // 441 samples at 44100 Hz are 10 ms, or 480 at 48 kHz. The extra 64 allow for samples the
    // filter held back from earlier blocks.
    EXPECT_LE(part.size(), 441u * 48000 / 44100 + 64);
    out.insert(out.end(), part.begin(), part.end());
  }
  // All but the filter's short delay comes out; nothing drained, nothing doubled.
  EXPECT_NEAR(static_cast<double>(out.size()), 96000, 64);
  EXPECT_NEAR(testing::rms(out, 4800, 91200), 0.5 / std::sqrt(2.0), 0.01);
}

TEST(MonoConverter, RejectsAFormatItCannotConvertAndABufferOfAnotherFormat) {
  EXPECT_THROW(MonoConverter({SampleType::float32, 0, 2, false}), AudioFileError);
  EXPECT_THROW(MonoConverter({SampleType::float32, 48000, 0, false}), AudioFileError);
  MonoConverter converter({SampleType::float32, 48000, 2, false});
  // Only the rate differs from the converter's format. Accepting the buffer would change the pitch
  // and length of the sound.
  PcmBuffer other({SampleType::float32, 44100, 2, false}, 16);
  EXPECT_THROW(converter.convert(other), AudioFileError);
}

}  // namespace
}  // namespace pindrel::platform
