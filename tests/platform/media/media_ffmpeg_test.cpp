// The FFmpeg writer's pieces, read back by ffprobe and decoded by ffmpeg.

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "platform/media/media.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel::platform::media {
namespace {

using Bytes = std::vector<std::uint8_t>;
using pindrel::testing::runProcess;

// The top-level box types of an MP4 byte run, in order.
std::vector<std::string> topLevelBoxes(const Bytes& bytes) {
  std::vector<std::string> types;
  std::size_t at = 0;
  while (at + 8 <= bytes.size()) {
    std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                         (std::uint64_t{bytes[at + 2]} << 8) | bytes[at + 3];
    types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
    if (size < 8) break;
    at += size;
  }
  EXPECT_EQ(at, bytes.size()) << "boxes fill the piece exactly";
  return types;
}

// Feeds a writer as a recording does: 480-sample blocks every 10 ms of media time and, with
// video, a frame every `frameStep` ticks of 1/600 s from `firstFrame` on (30 a second unless
// told); waits (briefly, on real time) when an input is not ready, since a test must not lose
// what it checks.
std::vector<Bytes> writePieces(bool video, double seconds, std::int64_t firstFrame = 0,
                               std::int64_t frameStep = 20) {
  WriterSettings settings;
  settings.video = video;
  auto writer = makeSegmentWriter(settings);
  std::mutex mutex;
  std::vector<Bytes> pieces;
  writer->setOnSegment([&](Bytes bytes) {
    std::lock_guard lock(mutex);
    pieces.push_back(std::move(bytes));
  });
  EXPECT_TRUE(writer->start()) << (writer->error() ? writer->error()->fullDescription() : "");
  auto waitUntil = [&](auto ready) {
    while (!ready()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };

  const std::int64_t blocks = static_cast<std::int64_t>(seconds * 100);
  std::int64_t nextFrame = 0;
  std::vector<float> block(480);
  for (std::int64_t b = 0; b < blocks; ++b) {
    for (int i = 0; i < 480; ++i) {
      double t = static_cast<double>(b * 480 + i) / kSampleRate;
      block[i] = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t));
    }
    waitUntil([&] { return writer->readyForAudio(); });
    EXPECT_TRUE(writer->appendAudio(block, b * 480));
    // Frames whose time has come by the end of this block.
    // A tick of 1/600 s is 80 samples.
    while (video && (firstFrame + nextFrame * frameStep) * 80 < (b + 1) * 480) {
      waitUntil([&] { return writer->readyForVideo(); });
      std::shared_ptr<PixelBuffer> picture;
      waitUntil([&] { return (picture = writer->pixelBufferPool()->take()) != nullptr; });
      picture->fillBlack();
      // A grey square that moves, so that the encoder has something to do.
      int x0 = static_cast<int>(nextFrame * 4 % (kVideoWidth - 100));
      for (int y = 300; y < 400; ++y) {
        std::memset(picture->data() + y * picture->bytesPerRow() + x0 * 4, 0x80, 400);
      }
      EXPECT_TRUE(writer->appendVideo(picture, firstFrame + nextFrame * frameStep));
      ++nextFrame;
    }
  }
  writer->finish();
  EXPECT_EQ(writer->status(), WriterStatus::completed)
      << (writer->error() ? writer->error()->fullDescription() : "");
  std::lock_guard lock(mutex);
  return pieces;
}

std::filesystem::path writeFile(const std::filesystem::path& path, const std::vector<Bytes>& parts) {
  std::ofstream out(path, std::ios::binary);
  for (const auto& part : parts) out.write(reinterpret_cast<const char*>(part.data()), part.size());
  return path;
}

nlohmann::json probe(const std::filesystem::path& file) {
  auto result = runProcess("/usr/bin/ffprobe", {"-v", "error", "-print_format", "json", "-show_format",
                                       "-show_streams", file.string()});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  return nlohmann::json::parse(result.out, nullptr, false);
}

// Decodes the whole file; returns what ffmpeg complained about.
std::string decodeErrors(const std::filesystem::path& file) {
  auto result = runProcess(
      "/usr/bin/ffmpeg", {"-nostdin", "-v", "error", "-i", file.string(), "-enc_time_base", "-1", "-f", "null", "-"});
  return result.exitStatus == 0 ? result.err : "exit " + std::to_string(result.exitStatus) + ": " + result.err;
}

// The video packets of a file: their times and whether each is a key frame.
std::vector<std::pair<double, bool>> videoPackets(const std::filesystem::path& file) {
  auto result = runProcess("/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v", "-show_entries",
                                                "packet=pts_time,flags", "-of", "csv=p=0",
                                                file.string()});
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  std::vector<std::pair<double, bool>> packets;
  std::istringstream lines(result.out);
  for (std::string line; std::getline(lines, line);) {
    auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    packets.emplace_back(std::stod(line.substr(0, comma)), line[comma + 1] == 'K');
  }
  return packets;
}

std::vector<double> keyFrameTimes(const std::filesystem::path& file) {
  std::vector<double> times;
  for (auto [time, key] : videoPackets(file)) {
    if (key) times.push_back(time);
  }
  return times;
}

// From the second key frame on: the muxer starts the track at 0 by stretching its first frame
// back to 0, so the first key's time is not the frame's own.
double largestGap(const std::vector<double>& times) {
  double gap = 0;
  for (std::size_t i = 2; i < times.size(); ++i) gap = std::max(gap, times[i] - times[i - 1]);
  return gap;
}

const nlohmann::json* stream(const nlohmann::json& info, const std::string& type) {
  for (const auto& s : info["streams"]) {
    if (s["codec_type"] == type) return &s;
  }
  return nullptr;
}

class FfmpegWriterTest : public ::testing::TestWithParam<bool> {
 protected:
  pindrel::testing::TempHome home;
};

TEST_P(FfmpegWriterTest, TwentySecondsOfPiecesFormOnePlayableFile) {
  const bool video = GetParam();
  auto pieces = writePieces(video, 20);
  // Cuts at 6, 12 and 18 s: the initialization segment and four fragments.
  ASSERT_EQ(pieces.size(), 5u);

  EXPECT_EQ(topLevelBoxes(pieces[0]), (std::vector<std::string>{"ftyp", "moov"}));
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    EXPECT_EQ(topLevelBoxes(pieces[i]), (std::vector<std::string>{"moof", "mdat"})) << "piece " << i + 1;
  }

  auto file = writeFile(home.root() / "live.mp4", pieces);
  auto info = probe(file);
  ASSERT_TRUE(info.is_object());
  EXPECT_NEAR(std::stod(info["format"]["duration"].get<std::string>()), 20.0, 0.1);

  const auto* audio = stream(info, "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_EQ((*audio)["codec_name"], "aac");
  EXPECT_EQ((*audio)["sample_rate"], "48000");
  EXPECT_EQ((*audio)["channels"], 1);
  EXPECT_NEAR(std::stod((*audio)["duration"].get<std::string>()), 20.0, 0.05);

  const auto* picture = stream(info, "video");
  if (video) {
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ((*picture)["codec_name"], "h264");
    EXPECT_EQ((*picture)["profile"], "High");
    EXPECT_EQ((*picture)["width"], 1280);
    EXPECT_EQ((*picture)["height"], 720);
    EXPECT_EQ((*picture)["color_range"], "tv");
    EXPECT_EQ((*picture)["color_space"], "smpte170m");
    EXPECT_NEAR(std::stod((*picture)["duration"].get<std::string>()), 20.0, 0.1);
  } else {
    EXPECT_EQ(picture, nullptr);
  }
  EXPECT_EQ(decodeErrors(file), "");
  if (video) {
    EXPECT_LE(largestGap(keyFrameTimes(file)), 2.0 + 1e-6);
  }

  // Each fragment, after the initialization segment, starts with a key frame at its cut. (The
  // muxer shifts both tracks by the sound encoder's 1024 samples of priming, to start at 0.)
  if (video) {
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      auto alone = writeFile(home.root() / ("piece" + std::to_string(i + 1) + ".mp4"),
                             {pieces[0], pieces[i]});
      auto packets = videoPackets(alone);
      ASSERT_FALSE(packets.empty()) << "piece " << i + 1;
      EXPECT_NEAR(packets.front().first, 6.0 * static_cast<double>(i - 1), 0.03) << "piece " << i + 1;
      EXPECT_TRUE(packets.front().second) << "piece " << i + 1;
    }
  }

  // The file cut after any piece plays up to that piece.
  for (std::size_t k = 2; k < pieces.size(); ++k) {
    std::vector<Bytes> head(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(k));
    auto part = writeFile(home.root() / ("head" + std::to_string(k) + ".mp4"), head);
    EXPECT_EQ(decodeErrors(part), "") << "first " << k << " pieces";
    auto partInfo = probe(part);
    EXPECT_NEAR(std::stod(partInfo["format"]["duration"].get<std::string>()),
                6.0 * static_cast<double>(k - 1), 0.1)
        << "first " << k << " pieces";
  }
}

TEST(FfmpegWriterEdgeTest, AtTheFillersTwoFramesASecondKeyFramesStayWithinTwoSecondsAndOnTheCuts) {
  pindrel::testing::TempHome home;
  auto pieces = writePieces(true, 14, 300, 300);  // frames at 0.5, 1.0, ... s
  ASSERT_EQ(pieces.size(), 4u);  // cuts at 6 and 12 s
  auto file = writeFile(home.root() / "filler.mp4", pieces);
  EXPECT_EQ(decodeErrors(file), "");
  auto keys = keyFrameTimes(file);
  EXPECT_LE(largestGap(keys), 2.0 + 1e-6);
  for (double cut : {6.0, 12.0}) {
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(),
                            [cut](double t) { return std::abs(t - cut) < 0.03; }))
        << "a key frame at " << cut << " s";
  }
}

TEST(FfmpegWriterEdgeTest, SoundThatOverlapsIsTrimmedAndAGapBecomesSilence) {
  pindrel::testing::TempHome home;
  auto writer = makeSegmentWriter({});
  std::vector<Bytes> pieces;  // handed out on the writer's thread, read after finish() joined it
  writer->setOnSegment([&](Bytes bytes) { pieces.push_back(std::move(bytes)); });
  ASSERT_TRUE(writer->start());
  EXPECT_FALSE(writer->readyForVideo()) << "no video track";
  EXPECT_FALSE(writer->appendVideo(nullptr, 0));
  std::vector<float> second(kSampleRate, 0.2f);
  auto append = [&](std::int64_t at) {
    while (!writer->readyForAudio()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return writer->appendAudio(second, at);
  };
  EXPECT_TRUE(append(0));
  EXPECT_TRUE(append(kSampleRate / 2));  // half of it already written
  EXPECT_TRUE(append(3 * kSampleRate));  // 1.5 s of silence before it
  writer->finish();
  EXPECT_EQ(writer->status(), WriterStatus::completed);
  EXPECT_FALSE(writer->appendAudio(second, 4 * kSampleRate)) << "refused after finish";

  auto file = writeFile(home.root() / "gap.mp4", pieces);
  EXPECT_EQ(decodeErrors(file), "");
  auto info = probe(file);
  const auto* audio = stream(info, "audio");
  ASSERT_NE(audio, nullptr);
  EXPECT_NEAR(std::stod((*audio)["duration"].get<std::string>()), 4.0, 0.05);
}

// Without video nothing waits for another thread: every piece has left by the time the call
// that made it returns, on the producer's own thread.
TEST(FfmpegWriterEdgeTest, SoundOnlyPiecesLeaveInTheProducersCalls) {
  auto writer = makeSegmentWriter({});
  std::vector<std::thread::id> handedOutOn;
  writer->setOnSegment([&](Bytes) { handedOutOn.push_back(std::this_thread::get_id()); });
  ASSERT_TRUE(writer->start());
  EXPECT_EQ(handedOutOn.size(), 1u) << "the initialization segment, in start()";
  std::vector<float> second(kSampleRate, 0.2f);
  for (int s = 0; s < 7; ++s) {
    ASSERT_TRUE(writer->readyForAudio());
    ASSERT_TRUE(writer->appendAudio(second, s * kSampleRate));
  }
  EXPECT_EQ(handedOutOn.size(), 2u) << "the first 6 s fragment, in the append past it";
  writer->finish();
  EXPECT_EQ(writer->status(), WriterStatus::completed);
  EXPECT_EQ(handedOutOn.size(), 3u) << "the rest, in finish()";
  for (const auto& id : handedOutOn) EXPECT_EQ(id, std::this_thread::get_id());
}

INSTANTIATE_TEST_SUITE_P(WithAndWithoutVideo, FfmpegWriterTest, ::testing::Bool(),
                         [](const auto& param) { return param.param ? "Video" : "SoundOnly"; });

}  // namespace
}  // namespace pindrel::platform::media
