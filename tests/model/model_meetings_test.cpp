// Service meetings for recordings that started without one: retries 15 s apart up to the limit,
// refused and revoked keys, late meetings that are no longer needed, and stops made on the site.

#include "model/model_fixture.h"

namespace pindrel::model::testing {
namespace {

using Lines = std::vector<std::string>;
using MeetingTest = ModelTest;

TEST_F(MeetingTest, ServiceDownRetries60Times15sApartAndLogsOnce) {
  account.connected = true;
  account.always = pindrel::testing::FakeAccount::Answer{0s, service::AccountError::http(503)};
  start();
  model->startFromApp();
  advance(1s);
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_EQ(account.requests.size(), 2u);  // the race, then the first creation at once

  advance(13900ms);  // the first creation failed at 0 s
  EXPECT_EQ(account.requests.size(), 2u);
  advance(100ms);
  EXPECT_EQ(account.requests.size(), 3u);
  advance(60 * 15s);
  EXPECT_EQ(account.requests.size(), 61u);  // the race and 60 creations, no more
  EXPECT_EQ(logged.count("Pindrel: could not create the meeting yet (HTTP 503) — recording on "
                         "this computer, will retry"),
            1);
  EXPECT_EQ(model->recording()->uploader(), nullptr);
}

TEST_F(MeetingTest, ALateFailureCountsAsTheFirstAttempt) {
  account.connected = true;
  answer(10s, service::AccountError::http(500));
  answer(0s, meeting("m2"));
  start();
  model->startFromApp();
  advance(3s);
  ASSERT_NE(model->recording(), nullptr);
  advance(7s);  // the late creation fails
  EXPECT_EQ(account.requests.size(), 1u);
  advance(15s);
  EXPECT_EQ(account.requests.size(), 2u);
  EXPECT_TRUE(trace.has("recording attach: m2"));
}

TEST_F(MeetingTest, RefusedAndRevokedEndTheSearch) {
  struct Case {
    service::AccountError error;
    std::string line;
    bool accountProblem;
  };
  const Case cases[] = {
      {service::AccountError::refused("storage_full"),
       "Pindrel refused a new meeting (storage_full) — this recording stays on this computer", false},
      {service::AccountError::revoked(),
       "Pindrel: the app was disconnected on the site — this recording stays on this computer", true},
  };
  for (const Case& c : cases) {
    model.reset();
    account.requests.clear();
    account.connected = true;
    answer(0s, service::AccountError::http(502));  // the race fails in time
    account.always = pindrel::testing::FakeAccount::Answer{0s, c.error};
    start();
    model->startFromApp();
    advance(100s);
    EXPECT_EQ(account.requests.size(), 2u) << c.line;
    EXPECT_EQ(logged.count(c.line), 1) << c.line;
    EXPECT_EQ(model->accountProblem().get(), c.accountProblem) << c.line;
    model->stop("test", true, 0s);
  }
}

TEST_F(MeetingTest, RetriesSendTheTitleTheUserEdited) {
  account.connected = true;
  answer(0s, service::AccountError::http(502));
  answer(0s, service::AccountError::http(502));
  answer(0s, meeting("m4", "Service title"));
  start();
  model->startFromApp();
  advance(1s);
  model->setTitle("Budget review");
  advance(15s);
  ASSERT_EQ(account.requests.size(), 3u);
  EXPECT_EQ(account.requests[2].title, "Budget review");
  EXPECT_TRUE(trace.has("recording attach: m4"));
  // An edited title is not replaced by the service's.
  EXPECT_EQ(model->title().get(), "Budget review");
}

TEST_F(MeetingTest, LateMeetingAfterDontRecordIsCancelledAndAfterAStopAttached) {
  account.connected = true;
  answer(5s, meeting("late1"));
  answer(5s, meeting("late2"));
  start();

  model->startFromApp();
  advance(3s);
  model->dontRecord();
  last().complete(std::nullopt);
  advance(3s);
  EXPECT_TRUE(trace.has("cancel meeting late1"));
  EXPECT_FALSE(trace.has("recording attach: late1"));
  EXPECT_TRUE(logHas("Pindrel answered late — meeting late1 attached to the recording"));

  model->startFromApp();
  advance(3s);
  model->stop("Stop pressed", true, 0s);
  advance(3s);
  EXPECT_TRUE(trace.has("recording attach: late2"));
  EXPECT_EQ(model->phase().get(), Phase::finishing);  // the new upload is not the running one's
}

TEST_F(MeetingTest, NotConnectedMeanwhileAnAutomaticRecordingStaysHere) {
  account.connected = true;
  answer(5s, meeting("m5"));
  defaults.set("autoRecordOptIn", true);
  start();
  model->detector().onCallStarted(zoomCall());
  account.connected = false;  // disconnected on the site during the wait
  advance(3s);
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_TRUE(logHas("Auto-recording: the app is not connected to Pindrel — saving on this computer only"));
}

TEST_F(MeetingTest, AStopOnTheSiteStopsOnlyTheRunningRecording) {
  defaults.set("autoRecordOptIn", true);
  start();
  model->detector().onCallStarted(zoomCall());
  // An automatic start on a computer that is not connected: give it an upload by hand.
  model->stop("test", true, 0s);
  last().complete(std::nullopt);

  model->manualStart("Site", std::nullopt, "link", Upload{meeting("m6").target, "key"}, false);
  auto upload = lastUpload();
  ASSERT_TRUE(upload->onStoppedOnSite);
  events();
  upload->onStoppedOnSite();
  EXPECT_EQ(model->recording(), nullptr);
  EXPECT_EQ(events(), (Lines{"notify remove call-started",
                             "recording finish: Stopped on the Pindrel site keep=yes tail=0ms"}));
  upload->onStoppedOnSite();  // no longer the running one
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace pindrel::model::testing
