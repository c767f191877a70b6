// Resuming uploads left on disk, against the service double, on virtual time.

#include "service/uploader.h"

#include "service/uploader_fixture.h"

namespace pindrel::service {
namespace {

using pindrel::testing::readFile;
using pindrel::testing::writeFile;

// Stages what a killed process leaves on disk, then runs the launch-time path over it: resume(), a
// status call, then sending. The tests compare the requests the service double recorded with the
// piece files in the folder.
class ResumeTest : public UploaderFixture {
 protected:
  // A leftover folder as a killed process leaves it: target, key, piece files, "uploaded.json".
  void leaveFolder(std::initializer_list<std::int64_t> pieces,
                   std::optional<std::string> uploadedJson = std::nullopt) {
    fs::create_directories(dir);
    ASSERT_TRUE(target.writeFile(dir / "target.json"));
    // ASSERT_TRUE ends only this helper, not the calling test, so a target that cannot be written
    // shows as a failure here while the test runs on.
    EXPECT_TRUE(keys.save(key, meetingId));
    for (auto n : pieces) writeFile(dir / UploadFolder::pieceFileName(n), pieceBytes(n));
    if (uploadedJson) writeFile(dir / "uploaded.json", *uploadedJson);
  }

  // What the model does at launch for each leftover folder.
  std::shared_ptr<Uploader> resumeAndKick(const fs::path& folder) {
    // A null result means there is nothing to continue, so no task is started and the test can
    // still look at what resume() did to the folder, the key and the hook.
    auto uploader = Uploader::resume(services, folder);
    if (!uploader) return nullptr;
    // The task holds its own shared_ptr, so the uploader outlives the task even if a test drops
    // it. The status call comes before kick() so that pieces the service already holds are known
    // before sending starts.
    runtime.startTask("resume", [uploader](platform::TaskContext&) {
      uploader->syncWithServer();
      uploader->kick();
    });
    settle();
    return uploader;
  }

  std::vector<int> piecesPut() {
    std::vector<int> numbers;
    for (const auto& request : service.requests(ServiceCall::piece)) {
      // The piece number is the last path segment. std::stoi stops at the first character that is
      // no digit, so a query behind the number does no harm. A piece put twice is listed twice.
      numbers.push_back(std::stoi(request.target.substr(request.target.rfind('/') + 1)));
    }
    return numbers;
  }
};

TEST_F(ResumeTest, ADroppedUploaderIsFinishedByANewOne) {
  {
    // The first process: piece 5 cannot be stored, so 1 to 4 arrive; then the process dies.
    platform::VirtualRuntime first;
    // The first process has its own runtime, so its timers and tasks go with it. Keys, log and
    // session are shared with the second uploader, as the disk and the service are.
    Uploader::Services firstServices{first, keys, host, log, *session, services.afterUpload};
    // The fault names piece 5 alone, yet 6 to 8 are not stored either: "uploaded.json" ends at 4.
    service.script(ServiceCall::piece, Fault{.status = 503, .times = 0, .pieceNumber = 5});
    auto uploader = Uploader::create(firstServices, target, key, dir);
    uploader->startHeartbeat();
    addPieces(*uploader, 1, 8);
    first.runUntilIdle();
    first.advance(30s);
    EXPECT_EQ(uploader->state(), State::slow());
    uploader.reset();
  }
  EXPECT_EQ(readFile(dir / "uploaded.json"), "[1,2,3,4]");
  service.clearFaults();
  // Without this the second process's requests could not be told from the first one's, and
  // piecesPut() would also list 1 to 4.
  service.clearRecord();

  ASSERT_EQ(Uploader::pendingDirs(), std::vector<fs::path>{dir});
  auto uploader = resumeAndKick(dir);
  ASSERT_TRUE(uploader);
  EXPECT_EQ(uploader->writtenCount(), 8);
  expectServiceHolds(8);
  // Eight pieces are on disk and four are in "uploaded.json", so exactly four requests are due.
  EXPECT_EQ(piecesPut(), (std::vector<int>{5, 6, 7, 8}));
  EXPECT_EQ(service.count(ServiceCall::heartbeat), 0);  // a resumed upload has none
  EXPECT_EQ(uploader->state(), State::done());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, true}}));
  EXPECT_TRUE(Uploader::pendingDirs().empty());
}

TEST_F(ResumeTest, AFolderWhoseKeyIsGoneIsHandedToTheRebuild) {
  leaveFolder({1, 2, 3});
  // leaveFolder() stored the key, so it has to be taken away again. The target stays readable,
  // which lets resume() tell the hook which recording needs the rebuild (false).
  keys.remove(meetingId);
  EXPECT_EQ(Uploader::resume(services, dir), nullptr);
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, false}}));
  EXPECT_TRUE(fs::exists(dir / "00000003.m4s"));
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(ResumeTest, AStrayPieceNameFarBeyondTheRecordingDoesNotMakeTheUploadEndless) {
  leaveFolder({1, 2, 3});
  // The name is the largest signed 64-bit number. Taken as the highest piece, it would make the
  // upload walk through that many gaps, so the count must stay at 3.
  writeFile(dir / "9223372036854775807.m4s", "stray");
  auto uploader = resumeAndKick(dir);
  ASSERT_TRUE(uploader);
  EXPECT_EQ(uploader->writtenCount(), 3);
  expectServiceHolds(3);
  EXPECT_EQ(uploader->state(), State::done());
  EXPECT_EQ(service.count(ServiceCall::chunkUrls), 1);
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, true}}));
}

TEST_F(ResumeTest, TheStatusCallAddsWhatTheServiceAlreadyHolds) {
  // "uploaded.json" is gone, but the service reports 1 and 2.
  leaveFolder({1, 2, 3});
  {
    // This uploader puts 1 and 2 on the service and is gone at the end of the block, before the
    // resume works on the same meeting.
    auto uploader = makeUploader();
    addPieces(*uploader, 1, 2);
    settle();
  }
  fs::remove(dir / "uploaded.json");
  // Clears the recorded requests, not the stored pieces: the service still ends up with all three
  // although only piece 3 is put below.
  service.clearRecord();
  auto uploader = resumeAndKick(dir);
  ASSERT_TRUE(uploader);
  EXPECT_EQ(piecesPut(), (std::vector<int>{3}));
  expectServiceHolds(3);
  EXPECT_EQ(uploader->state(), State::done());
}

TEST_F(ResumeTest, ADamagedUploadedListMeansEveryPieceIsSentAgain) {
  // The list is cut off before its bracket. The 1 and 2 in it are not used: an unreadable list
  // counts as empty, and resending costs less than losing a piece.
  leaveFolder({1, 2, 3}, "[1,2");
  auto uploader = resumeAndKick(dir);
  ASSERT_TRUE(uploader);
  EXPECT_EQ(piecesPut(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(uploader->state(), State::done());
}

TEST_F(ResumeTest, GapsInTheFolderAreLostAndTheFinishAllowsThem) {
  // The highest file name sets the count to 5, so 3 and 4 are gaps. The service holds nothing
  // here, so 1 and 2 are skipped on the word of "uploaded.json" alone.
  leaveFolder({1, 2, 5}, "[1,2]");
  auto uploader = resumeAndKick(dir);
  ASSERT_TRUE(uploader);
  EXPECT_EQ(uploader->writtenCount(), 5);
  EXPECT_EQ(piecesPut(), (std::vector<int>{5}));
  EXPECT_EQ(countLines("Upload: piece 3 is missing on this computer"), 1);
  EXPECT_EQ(countLines("Upload: piece 4 is missing on this computer"), 1);
  auto finish = service.requests(ServiceCall::finish);
  ASSERT_EQ(finish.size(), 1u);
  // The lost pieces can never be sent, so the finish has to state that gaps are accepted.
  EXPECT_EQ(finish[0].body, R"({"allowMissing":true})");
  EXPECT_EQ(uploader->state(), State::done());
}

TEST_F(ResumeTest, AFolderWithoutPiecesIsRemovedWithItsKey) {
  leaveFolder({});
  // With no piece there is nothing to send or rebuild, so folder and key both go; otherwise the
  // folder would turn up at each launch.
  EXPECT_FALSE(Uploader::resume(services, dir));
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_EQ(countLines("Upload: nothing was recorded for meeting m-1 — skipped"), 1);
}

TEST_F(ResumeTest, FoldersThatCannotBeResumedAreLeftAsTheyAre) {
  struct Row {
    const char* name;
    std::optional<std::string> targetJson;  // nothing: no file
    bool keyStored;
  };
  const Row rows[] = {
      {"no target", std::nullopt, true},
      {"target not JSON", "{\"server\":", true},
      {"target without video", R"({"server":"http://127.0.0.1:1","meetingId":"m-1"})", true},
      {"target with a wrong type", R"({"server":"http://127.0.0.1:1","meetingId":7,"video":true})",
       true},
      {"no key", std::nullopt, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    leaveFolder({1, 2});
    if (row.targetJson) writeFile(dir / "target.json", *row.targetJson);
    // An absent targetJson has two meanings: with a stored key the file is deleted, while in the
    // "no key" row the valid target from leaveFolder() stays.
    if (!row.targetJson && row.keyStored) fs::remove(dir / "target.json");
    if (!row.keyStored) keys.remove(meetingId);
    // Read after the row's damage is done, so the comparison below shows that resume() neither
    // repairs nor rewrites the file.
    const std::string before = readFile(dir / "target.json");
    EXPECT_FALSE(Uploader::resume(services, dir));
    EXPECT_TRUE(fs::exists(dir / "00000002.m4s"));
    EXPECT_EQ(readFile(dir / "target.json"), before);
    // A folder whose key is gone is found at every launch and passed over every time.
    if (!row.keyStored) {
      EXPECT_EQ(Uploader::pendingDirs(), std::vector<fs::path>{dir});
      EXPECT_FALSE(Uploader::resume(services, dir));
    }
    // Each row starts from an empty place; leaveFolder() also stores the key again after a row
    // that removed it.
    fs::remove_all(dir);
  }
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(ResumeTest, FinishedOnTheServiceKeepsTheFolderAndTellsWhetherAnythingIsLacking) {
  // Everything arrived before the crash: done, and the hook hears of success.
  leaveFolder({1, 2}, "[1,2]");
  {
    auto uploader = makeUploader();
    addPieces(*uploader, 1, 2);
    settle();
  }
  // Set only after both pieces arrived, so the service is finished and lacks nothing that is in
  // the folder.
  service.setFlags(meetingId, true, std::nullopt, std::nullopt);
  auto uploader = resumeAndKick(dir);
  ASSERT_TRUE(uploader);
  EXPECT_EQ(uploader->state(), State::done());
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_TRUE(fs::exists(dir / "target.json"));
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, true}}));
  // The meeting is already closed, so no second finish is sent. The key goes, but the folder
  // stays.
  EXPECT_EQ(service.count(ServiceCall::finish), 0);
}

TEST_F(ResumeTest, FinishedOnTheServiceWithPiecesOnlyHereEndsAsFailed) {
  leaveFolder({1, 2, 3});
  // The service is closed while holding none of the three pieces, so they exist only here. The
  // upload ends as failed, the hook gets false and the piece files stay.
  service.setFlags(meetingId, true, std::nullopt, std::nullopt);
  auto uploader = resumeAndKick(dir);
  ASSERT_TRUE(uploader);
  EXPECT_EQ(uploader->state(),
            State::failed("Pindrel closed this recording after a long break: the part before the "
                          "break is in Pindrel."));
  EXPECT_FALSE(keys.load(meetingId));
  EXPECT_TRUE(fs::exists(dir / "00000003.m4s"));
  EXPECT_EQ(hooks(), (std::vector<HookCall>{{recordingDir, false}}));
}

}  // namespace
}  // namespace pindrel::service
