// The echo test mode, run as a user would on two generated sound files.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <vector>

#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;
using testing::runProcess;

constexpr int kRate = 48'000;
constexpr std::size_t kDelayLine = 19'200;  // the echo cleaner's default 400 ms

void putLE(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

// A mono 32-bit float WAVE file.
void writeWave(const fs::path& file, const std::vector<float>& samples) {
  const auto dataBytes = static_cast<std::uint32_t>(samples.size() * 4);
  std::string out = "RIFF";
  putLE(out, 36 + dataBytes, 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, 3, 2);  // IEEE float
  putLE(out, 1, 2);
  putLE(out, kRate, 4);
  putLE(out, kRate * 4, 4);
  putLE(out, 4, 2);
  putLE(out, 32, 2);
  out += "data";
  putLE(out, dataBytes, 4);
  out.append(reinterpret_cast<const char*>(samples.data()), dataBytes);
  testing::writeFile(file, out);
}

std::vector<float> readRawFloats(const fs::path& file) {
  const std::string bytes = testing::readFile(file);
  std::vector<float> samples(bytes.size() / 4);
  std::memcpy(samples.data(), bytes.data(), samples.size() * 4);
  return samples;
}

// Noise that swells and fades like speech.
std::vector<float> speechLike(std::size_t n) {
  std::mt19937 random(11);
  std::normal_distribution<float> noise(0.0f, 0.15f);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const float swell = 0.5f + 0.5f * std::sin(2.0f * 3.14159f * 2.5f * static_cast<float>(i) / kRate);
    out[i] = swell * noise(random);
  }
  return out;
}

double energy(const std::vector<float>& s, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += static_cast<double>(s[i]) * s[i];
  return sum;
}

class EchoTestModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call runs 9 s, the microphone 8 s: only 8 s of each are used. The microphone holds
    // only the call's echo, 100 ms late at a third of its level.
    call = speechLike(9 * kRate);
    std::vector<float> mic(8 * kRate, 0.0f);
    for (std::size_t i = 4'800; i < mic.size(); ++i) mic[i] = 0.33f * call[i - 4'800];
    micEcho = mic;
    writeWave(dir / "mic.wav", mic);
    writeWave(dir / "call.wav", call);
  }

  testing::ProcessResult run(const std::map<std::string, std::string>& env = {}) {
    return runProcess(PINDREL_RECORDER_PATH,
                      {"--echotest", (dir / "mic.wav").string(), (dir / "call.wav").string(),
                       (dir / "out.raw").string()},
                      env);
  }

  // The echo's energy left in the mix over the last 4 s: the mix less the call, against the
  // microphone's echo at its place in the mix (after the delay line).
  double echoLeftDb() {
    const auto out = readRawFloats(dir / "out.raw");
    std::vector<float> residue(out.size());
    for (std::size_t i = 0; i < out.size(); ++i) residue[i] = out[i] - (i < 8 * kRate ? call[i] : 0.0f);
    const std::size_t from = 4 * kRate + kDelayLine;
    const std::size_t to = 8 * kRate + kDelayLine;
    std::vector<float> echo(out.size(), 0.0f);
    for (std::size_t i = 0; i < micEcho.size(); ++i) echo[i + kDelayLine] = micEcho[i];
    return 10 * std::log10(energy(residue, from, to) / energy(echo, from, to));
  }

  testing::TempHome home;
  fs::path dir = home.root();
  std::vector<float> call;
  std::vector<float> micEcho;
};

TEST_F(EchoTestModeTest, MixesTheShorterLengthAndRemovesTheEcho) {
  const auto result = run();
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // 8 s mixed, and the flush's 400 ms of delay line.
  EXPECT_EQ(result.out, "echotest: 403200 samples\n");
  EXPECT_EQ(fs::file_size(dir / "out.raw"), 403'200u * 4);
  EXPECT_LT(echoLeftDb(), -30.0);
  EXPECT_NE(result.err.find("Echo cleaner (end): "), std::string::npos);
  // WebRTC's own lines about every module it creates are turned off.
  EXPECT_EQ(result.err.find("AEC3 created"), std::string::npos) << result.err;
}

TEST_F(EchoTestModeTest, WithCancellerAndGateSwitchedOffTheEchoStays) {
  const auto result = run({{"PINDREL_NO_AEC", "1"}, {"PINDREL_NO_GATE", "1"}});
  EXPECT_EQ(result.out, "echotest: 403200 samples\n");
  EXPECT_NEAR(echoLeftDb(), 0.0, 0.1);
}

TEST_F(EchoTestModeTest, AnUnreadableFileGivesOnlyTheFlushedDelayLine) {
  testing::writeFile(dir / "mic.wav", "not a sound file");
  const auto result = run();
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_EQ(result.out, "echotest: 19200 samples\n");
  EXPECT_NE(result.err.find("echotest: no sound read from " + (dir / "mic.wav").string() + "\n"),
            std::string::npos);
}

TEST_F(EchoTestModeTest, AnOutputThatCannotBeWrittenIsAFailure) {
  const auto result = runProcess(PINDREL_RECORDER_PATH,
                                 {"--echotest", (dir / "mic.wav").string(),
                                  (dir / "call.wav").string(), (dir / "no" / "out.raw").string()});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.err.find("echotest: cannot write "), std::string::npos);
}

}  // namespace
}  // namespace pindrel
