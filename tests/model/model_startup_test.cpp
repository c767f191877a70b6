// Start-up: interrupted recordings rebuilt, unfinished uploads resumed, and the reconcile of
// meetings left open on the service, at 20 s and every 300 s.

#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using Lines = std::vector<std::string>;
using StartupTest = ModelTest;

// The rebuilds are answered in reverse order, and each overwrites the saved record as it
// completes, so the one completed last stays, whatever its date. The title comes from the file's
// name; length and source are not recovered and stay 0 and empty.
TEST_F(StartupTest, InterruptedRecordingsAreRebuiltAndTheLastOneWinsTheSavedRecord) {
  recordings.unfinished = {home.root() / "a", home.root() / "b"};
  make();
  model->start();
  EXPECT_EQ(events(), (Lines{"rebuild a", "rebuild b"}));
  recordings.rebuilds[1](home.root() / "2026-12-26 10-00 Second.m4a");
  recordings.rebuilds[0](home.root() / "2026-12-26 09-00 First.m4a");
  ASSERT_TRUE(model->lastSaved().get());
  EXPECT_EQ(model->lastSaved().get()->title, "2026-12-26 09-00 First");
  EXPECT_EQ(model->lastSaved().get()->seconds, 0);
  EXPECT_EQ(model->lastSaved().get()->source, "");
  EXPECT_EQ(model->phase().get(), Phase::ready);  // start-up does not jump to done
  EXPECT_EQ(events(), (Lines{"notify saved: 2026-12-26 10-00 Second · recovered after restart · "
                             "2026-12-26 10-00 Second.m4a",
                             "notify saved: 2026-12-26 09-00 First · recovered after restart · "
                             "2026-12-26 09-00 First.m4a"}));
}

TEST_F(StartupTest, UnfinishedUploadsResumeAndTheirMeetingsAreNotClosed) {
  uploads.pending = {home.root() / "m-held", home.root() / "broken"};
  account.connected = true;
  // m-idle at 180.5 s gets closed, while m-fresh at exactly 180 s is left. m-held and m-running
  // have been idle longer, but this computer still has them: one as a resumed upload, the other as
  // the recording started below.
  account.openRecordings = {{"m-held", 500s, true}, {"m-idle", 180500ms, false},
                            {"m-fresh", 180s, true}, {"m-running", 900s, true}};
  start();
  ASSERT_EQ(uploads.resumed.size(), 1u);
  EXPECT_TRUE(logHas("Resuming upload of 5 pieces for meeting m-held"));
  EXPECT_EQ(uploads.resumed[0]->syncs(), 1);
  EXPECT_EQ(uploads.resumed[0]->kicks(), 1);
  model->manualStart("Own", std::nullopt, "link", Upload{meeting("m-running").target, "k"}, false);
  model->toggleMute();  // keeps the microphone watch out of the trace
  events();

  until(19);
  EXPECT_TRUE(events().empty());
  until(20);
  EXPECT_EQ(events(), (Lines{"account list open recordings", "account abandon m-idle"}));
  EXPECT_TRUE(logHas("Pindrel: meeting m-idle was left «recording» (idle 180 s, not on this computer) — "
                     "closed: closed"));
  // A resumed upload is never shown as the running or finishing one.
  EXPECT_EQ(model->upload().get(), recording::UploadState::sending());
  until(299);
  EXPECT_TRUE(events().empty());
  // The second round comes 300 s after the start, not 300 s after the round at 20 s. The fake list
  // still holds m-idle, so it is closed again.
  until(300);
  EXPECT_EQ(events(), (Lines{"account list open recordings", "account abandon m-idle"}));
}

// The microphone is undecided, so the link waits and no recording runs yet. Its meeting, idle for
// 400 s, would be closed like m-idle above; the waiting link is what keeps it open.
TEST_F(StartupTest, ReconcileWaitsForAConnectionAndCountsAWaitingLinksMeeting) {
  account.openRecordings = {{"m-link", 400s, false}};
  permissions.mic = PermissionSource::Microphone::notDetermined;
  start();
  until(20);
  EXPECT_TRUE(events().empty());  // not connected: nothing asked
  account.connected = true;
  model->handle("pindrel://record?meeting=m-link&key=k&server=http://127.0.0.1:9");
  events();
  until(300);
  EXPECT_EQ(events(), (Lines{"account list open recordings"}));
}

}  // namespace
}  // namespace pindrel::model::testing
