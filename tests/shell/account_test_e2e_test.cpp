// The account test, run as a user would, against the web service double, a private keyring and a
// private audio server: connect, the open recordings, a recording whose meeting comes late, and
// its upload.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/media_files.h"
#include "support/output_lines.h"
#include "support/pulse_server.h"
#include "support/run_process.h"
#include "support/secret_service.h"
#include "support/service_double.h"
#include "support/temp_home.h"

namespace pindrel {
namespace {

namespace fs = std::filesystem;
using testing::lineAfter;
using testing::runProcess;

// Starts the real recorder program as a child process and judges it by its exit status, its
// output, the files it leaves and what the service double received.
class AccountTestE2ETest : public ::testing::Test {
 protected:
  // Declared first because the keyring is built from it; members are destroyed in reverse order,
  // so the home also outlasts the keyring.
  testing::TempHome home;
  testing::PrivateSecretService keyring{home};
  testing::PulseServer audio;
  testing::ServiceDouble service;

  testing::ProcessResult run(std::map<std::string, std::string> env = {}) {
    auto all = audio.clientEnvironment();
    all["PINDREL_ACCOUNT_TEST"] = "1";
    // The caller's values are written last, so a test can override the audio server's settings and
    // the switch set above.
    for (auto& [name, value] : env) all[name] = value;
    return runProcess(PINDREL_RECORDER_PATH, {"--accounttest", service.baseAddress()}, all);
  }
  static fs::path recordingFolder() {
    fs::path tracks = fs::path(std::getenv("HOME")) / "Pindrel Recordings" / ".tracks";
    // Returns the first entry found. Directory order is unspecified, so this is only right while a
    // run leaves a single recording; a missing ".tracks" folder throws.
    for (const auto& entry : fs::directory_iterator(tracks)) return entry.path();
    return {};
  }
};

TEST_F(AccountTestE2ETest, LateMeetingReceivesEveryRecordedPieceAndTheUploadCompletes) {
  audio.addSineSource("pindrel_test_mic", 300);
  audio.setDefaultSource("pindrel_test_mic");
  audio.playTone("zoom", 700, 0.3);
  service.grantCode("qvarnelo", "device-key-1", "user@pindrel.example");

  auto result = run({{"PINDREL_TEST_WAIT", "1"}});
  ASSERT_EQ(result.exitStatus, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("accounttest: connected=true email=user@pindrel.example\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("accounttest: server recordings []\n"), std::string::npos) << result.out;
  std::smatch match;
  ASSERT_TRUE(std::regex_search(result.out, match,
                                std::regex("accounttest: meeting (\\S+), attached=true\n")))
      << result.out;
  // Copied out now because match is filled again by the search in result.err below.
  std::string meetingId = match[1];
  std::string saved = lineAfter(result.out, "accounttest: saved ");
  EXPECT_TRUE(saved.ends_with("Account test.mp4")) << saved;
  EXPECT_NE(result.out.find("accounttest: upload state done\n"), std::string::npos) << result.out;

  // The meeting takes no video: it got the spare sound-only file, from its first piece, with the
  // pieces recorded before it came sent first.
  EXPECT_TRUE(std::regex_search(result.err, std::regex("Pindrel plan has no video — sending sound only")));
  ASSERT_TRUE(std::regex_search(result.err, match,
                                std::regex("\\(created by the app; (\\d+) pieces already recorded go first\\)")))
      << result.err;
  // At least three pieces must have been waiting when the meeting came; with fewer the late
  // attachment would hardly be tested.
  EXPECT_GE(std::stoi(match[1]), 3);

  auto meeting = service.meeting(meetingId);
  ASSERT_TRUE(meeting);
  EXPECT_FALSE(meeting->video);
  EXPECT_TRUE(meeting->finished);
  ASSERT_FALSE(meeting->pieces.empty());
  std::string joined;
  // The pieces are expected in ascending order from 1. Were 3 lacking, piece 4 would meet an
  // expected 3 and fail, so the joined bytes cannot hide a gap.
  int expected = 1;
  for (const auto& [number, bytes] : meeting->pieces) {
    EXPECT_EQ(number, expected++) << "no piece missing";
    joined += bytes;
  }
  fs::path spare = recordingFolder() / "live-audio.mp4";
  EXPECT_EQ(joined, testing::readFile(spare)) << "every piece byte-identical to the recording's";
  fs::path whole = home.root() / "uploaded.mp4";
  testing::writeFile(whole, joined);
  // Equal bytes show only that nothing changed on the way. Probing the joined file shows that the
  // pieces alone make a playable recording, with one sound stream and no picture.
  auto media = testing::probeMedia(whole);
  EXPECT_EQ(media.audioStreams, 1);
  EXPECT_EQ(media.videoStreams, 0);
  EXPECT_GE(media.seconds, 15.0);
  EXPECT_TRUE(media.decodesCleanly);
  // The message after << is evaluated only when the check fails, so front() is not called on an
  // empty list.
  EXPECT_TRUE(service.violations().empty()) << service.violations().front();
  EXPECT_FALSE(fs::exists(recordingFolder() / "upload")) << "the upload folder goes when done";
}

TEST_F(AccountTestE2ETest, RefusedCodeIsReportedAndTheRunGoesOnWithoutAnUpload) {
  // The refused code must not end the run: the exit status stays 0, the meeting cannot be created,
  // and the upload state reads "none" rather than failed.
  auto result = run({{"PINDREL_TEST_WAIT", "0"}, {"PINDREL_TEST_CODE", "wrongcode"}});
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("accounttest: connected=false email=-\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("accounttest: create failed "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("accounttest: upload state none\n"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace pindrel
