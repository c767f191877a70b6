// The microphone test, run as a user would, against a private audio server.

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <sstream>

#include "support/pulse_server.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

using testing::PulseServer;
using testing::runProcess;

// The final newline adds no empty line, so a report of five printed lines gives five entries;
// blank lines in between are kept.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// One report line in numbers: "max 0.49987 zeros 12/4096" becomes 0.49987, 12 and 4096.
struct Report {
  double max = 0;
  long zeros = 0;
  long samples = 0;
};

// The four report lines, in order; fails the test when one has another form.
std::vector<Report> reportsOf(const std::vector<std::string>& lines, size_t from) {
  // Static, so the pattern is compiled once. It demands exactly five decimals.
  static const std::regex form(R"(mictest: max (\d+\.\d{5}) zeros (\d+)/(\d+))");
  std::vector<Report> reports;
  for (size_t i = from; i < lines.size(); ++i) {
    std::smatch match;
    EXPECT_TRUE(std::regex_match(lines[i], match, form)) << lines[i];
    // A failed match leaves nothing to convert. The expectation above has already failed the test,
    // and the loop goes on so that further bad lines are shown too.
    if (match.empty()) continue;
    reports.push_back({std::stod(match[1]), std::stol(match[2]), std::stol(match[3])});
  }
  return reports;
}

TEST(MicTestE2ETest, RecordsTheDefaultInputAndReportsFourTimes) {
  testing::TempHome home;
  PulseServer server;
  server.addSineSource("desk_mic", 440);
  // The command line names no device, so the recorder can find this source only as the server's
  // default.
  server.setDefaultSource("desk_mic");

  const auto result = runProcess(PINDREL_RECORDER_PATH, {"--mictest"}, server.clientEnvironment());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  auto lines = linesOf(result.out);
  ASSERT_EQ(lines.size(), 5u) << result.out;
  EXPECT_EQ(lines[0], "mictest: format 1 ch 48000 Hz, voice processing false");
  // Starts at 1 to skip the format line.
  auto reports = reportsOf(lines, 1);
  ASSERT_EQ(reports.size(), 4u);
  double loudest = 0;
  long samples = 0;
  for (const auto& r : reports) {
    loudest = std::max(loudest, r.max);
    samples += r.samples;
    // For 4096 samples the limit is 40 + 1, so at most 40 zeros pass. The + 1 also lets a report
    // without samples pass, as 0 < 1.
    EXPECT_LT(r.zeros, r.samples / 100 + 1);  // a sine, not digital silence
  }
  // Uses the loudest of the four reports, because a single one may have received no block.
  EXPECT_NEAR(loudest, 0.5, 0.05);
  // The test source sends in large blocks; over four seconds at least two arrive.
  EXPECT_GE(samples, 2 * 4096);
  // The reports go to the log as well.
  EXPECT_NE(result.err.find("  mictest: max "), std::string::npos) << result.err;
}

// Two runs against one server: the first before the echo-cancel module is loaded, the second
// after. The order matters, since a filter loaded earlier would take away the fallback case.
TEST(MicTestE2ETest, VoiceProcessingUsesTheServersEchoCancelFilterOrFallsBack) {
  testing::TempHome home;
  PulseServer server;
  server.addSineSource("desk_mic", 440);
  server.setDefaultSource("desk_mic");

  auto without = runProcess(PINDREL_RECORDER_PATH, {"--mictest", "--vp"},
                            server.clientEnvironment());
  ASSERT_EQ(without.exitStatus, 0) << without.err;
  EXPECT_EQ(linesOf(without.out).at(0), "mictest: format 1 ch 48000 Hz, voice processing false");
  // The fallback must be announced in the log, not only shown by "false" in the format line.
  EXPECT_NE(without.err.find("Echo cancellation unavailable (the audio server offers no "
                             "echo-cancel filter) — normal microphone capture"),
            std::string::npos)
      << without.err;

  // Puts a filtered source on top of desk_mic while the same server keeps running.
  server.pactl({"load-module", "module-echo-cancel", "source_master=desk_mic",
                "sink_master=" + std::string(PulseServer::kDefaultSink),
                "source_name=desk_mic.echo-cancel"});
  auto with = runProcess(PINDREL_RECORDER_PATH, {"--mictest", "--vp"},
                         server.clientEnvironment());
  ASSERT_EQ(with.exitStatus, 0) << with.err;
  // The filter starts late: its format line may come after the first report.
  static const std::regex formatLine(R"(mictest: format 1 ch \d+ Hz, voice processing true)");
  auto lines = linesOf(with.out);
  // Searches all lines for exactly one format line, since its place is not fixed. The rate is left
  // open, unlike the 48000 Hz of the plain microphone.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return std::regex_match(l, formatLine); }),
            1)
      << with.out;
  EXPECT_EQ(with.err.find("Echo cancellation unavailable"), std::string::npos) << with.err;
}

// Points the client at a socket path in the temporary home that nothing creates.
TEST(MicTestE2ETest, WithoutAnAudioServerReportsNoSamplesAndEndsNormally) {
  testing::TempHome home;
  const auto result = runProcess(PINDREL_RECORDER_PATH, {"--mictest"},
                                 {{"PULSE_SERVER", "unix:" + home.root().string() + "/none"}});
  EXPECT_EQ(result.exitStatus, 0);
  // Four reports still come, each with 0 of 0 samples, and there is no format line because no
  // stream ever opened.
  EXPECT_EQ(result.out,
            "mictest: max 0.00000 zeros 0/0\nmictest: max 0.00000 zeros 0/0\n"
            "mictest: max 0.00000 zeros 0/0\nmictest: max 0.00000 zeros 0/0\n");
}

}  // namespace
}  // namespace pindrel
