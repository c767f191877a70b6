// Links from the web site: the parser's table, and what the model does with "connected",
// "record" and "stop" links, before and after start, with and without the microphone.

#include "model/model_fixture.h"
#include "model/site_link.h"

namespace pindrel::model::testing {
namespace {

using Lines = std::vector<std::string>;
using Microphone = PermissionSource::Microphone;

TEST(SiteLinkParse, ActionsItemsAndDecoding) {
  struct Case {
    const char* text;
    std::optional<std::string> action;  // nothing: not a link of ours
    // Null skips the value check, for rows where only the action matters.
    const char* item = nullptr;
    // Nothing stands both for an item that is absent and for one without "="; an "=" with nothing
    // after it gives an empty string instead.
    std::optional<std::string> value = std::nullopt;
    // Handed to value(): a key may contain a bare plus, which reading it as a title would turn
    // into a space.
    bool keepPlus = false;
  };
  const Case cases[] = {
      {"pindrel://record?meeting=m1", "record", "meeting", "m1"},
      {"pindrel:record?meeting=m1", "record", "meeting", "m1"},      // action in the path
      {"pindrel:///record/?meeting=m1", "record", "meeting", "m1"},  // empty host, path action
      {"PINDREL://stop", "stop"},                                    // the scheme in capitals
      {"pindrel://Record", "Record"},                                // actions as written
      {"pindrel://record?title=Weekly+sync", "record", "title", "Weekly sync"},
      {"pindrel://record?title=a%2Bb", "record", "title", "a+b"},    // an encoded plus stays
      {"pindrel://record?key=ab+c%2F", "record", "key", "ab+c/", true},
      {"pindrel://record?title=%E2%80%9Cq%E2%80%9D", "record", "title", "“q”"},
      {"pindrel://record?title=a=b&title=second", "record", "title", "a=b"},  // first "=", first item
      {"pindrel://record?meeting", "record", "meeting", std::nullopt},        // no "="
      {"pindrel://record?meeting=", "record", "meeting", ""},
      {"pindrel://record?x=1#title=frag", "record", "title", std::nullopt},
      {"https://record?meeting=m1", std::nullopt},
      {"pindrel://record?title=a\nb", std::nullopt},  // control characters
      {"pindrel://record?title=%zz", std::nullopt},   // a broken escape
      {"pindrel", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<SiteLink> link = SiteLink::parse(c.text);
    // Requiring both sides to agree is what makes reading c.action below valid; a row that
    // disagrees ends the test there.
    ASSERT_EQ(link.has_value(), c.action.has_value()) << c.text;
    if (!link) continue;
    EXPECT_EQ(link->action(), *c.action) << c.text;
    if (c.item) {
      EXPECT_EQ(link->value(c.item, c.keepPlus), c.value) << c.text;
    }
  }
  // The account gets the items decoded, "+" kept.
  auto connected = SiteLink::parse("pindrel://connected?code=a+b&state=S%20T&server");
  ASSERT_TRUE(connected);
  auto items = connected->items();
  // Asserted because the indexing below needs all three items; the one without "=" is still
  // listed, with no value.
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].value, "a+b");
  EXPECT_EQ(items[1].value, "S T");
  EXPECT_EQ(items[2].value, std::nullopt);
}

class LinkTest : public ModelTest {
 protected:
  // `extra` has to open with "&", or it would run on into the server's value. The key has a bare
  // plus and the server a closing slash, so a recording made from this link shows that the key
  // stays "k+1" and that the address loses its slash.
  static std::string recordLink(const std::string& meetingId, const std::string& extra = "") {
    return "pindrel://record?meeting=" + meetingId + "&key=k+1&server=http://127.0.0.1:8080/" + extra;
  }
};

TEST_F(LinkTest, RecordLinkStartsARecordingUploadingToTheSitesMeeting) {
  start();
  // Starting from the done phase shows that the screen of a finished recording does not hold a
  // link back.
  model->setPhase(Phase::done);
  model->handle(recordLink("m1", "&video=0&title=Board+review&lang=de"));
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_EQ(model->phase().get(), Phase::recording);
  const auto& options = last().options();
  ASSERT_TRUE(options.upload);
  // The last field is the video choice: "video=0" in the link makes it false, while a missing or
  // empty value leaves it true, as the table of the next test shows.
  EXPECT_EQ(options.upload->first, (common::UploadTarget{"http://127.0.0.1:8080", "m1", false}));
  EXPECT_EQ(options.upload->second, "k+1");
  EXPECT_EQ(options.reason, "Start recording on the Pindrel site");
  // The plus of the title is read as a space, unlike the one in the key above.
  EXPECT_EQ(model->title().get(), "Board review");
  EXPECT_EQ(last().language(), "de");
  EXPECT_TRUE(logHas("Link from the site: record · title “Board review”"));
}

TEST_F(LinkTest, UploadOnlyForAMeetingWithAKeyOnAServiceAddress) {
  struct Case {
    std::string link;
    // Nothing means that the recording is still made, but without an upload.
    std::optional<common::UploadTarget> target;
  };
  const Case cases[] = {
      // Without a server: the address in use (here the fallback, the only one marked up).
      {"pindrel://record?meeting=m1&key=k",
       common::UploadTarget{"https://fallback.pindrel.example", "m1", true}},
      {"pindrel://record?meeting=m1&key=k&video=&server=https://app.pindrel.example/",
       common::UploadTarget{"https://app.pindrel.example", "m1", true}},
      {"pindrel://record?meeting=m1&key=", std::nullopt},
      {"pindrel://record?key=k", std::nullopt},
      {"pindrel://record?meeting=m1&key=k&server=http://evil.example", std::nullopt},
  };
  for (const Case& c : cases) {
    // start() builds a model only when there is none, so the reset gives each row its own; the log
    // and the fakes carry over from row to row.
    model.reset();
    start();
    model->handle(c.link);
    ASSERT_NE(model->recording(), nullptr) << c.link;
    const auto& upload = last().options().upload;
    EXPECT_EQ(upload ? std::optional(upload->first) : std::nullopt, c.target) << c.link;
    model->stop("test", true, 0s);
  }
  EXPECT_TRUE(logHas("Link: server http://evil.example is not Pindrel — recording on this computer only"));
}

TEST_F(LinkTest, ASecondLinkDuringARecordingIsIgnoredAndItsMeetingCancelled) {
  start();
  model->handle(recordLink("m1"));
  // Empties the trace, so that the check below sees just what the two further links cause.
  events();
  model->handle(recordLink("m1"));  // the same meeting: nothing to cancel
  model->handle(recordLink("m2"));
  EXPECT_EQ(recordings.made().size(), 1u);
  EXPECT_EQ(events(), (Lines{"cancel meeting m2"}));
  // One, not two: the link for m2 is logged with its own text, which names the cancelled meeting.
  EXPECT_EQ(logged.count("Already recording — link ignored"), 1);
  EXPECT_TRUE(logHas("Already recording — second link ignored, cancelling its meeting m2"));

  model->handle("pindrel://stop");
  EXPECT_EQ(model->recording(), nullptr);
  EXPECT_TRUE(trace.has("recording finish: Stop from a pindrel://stop link keep=yes tail=0ms"));
  model->handle("pindrel://connected?code=c1&state=s1");
  EXPECT_TRUE(trace.has("account connected link: code=c1 state=s1"));
  // An action the model has no use for is still logged as a link from the site, while another
  // scheme is logged as ignored.
  model->handle("pindrel://dance");
  model->handle("mailto:someone@example.com");
  EXPECT_TRUE(logHas("Link from the site: dance"));
  EXPECT_TRUE(logHas("Link ignored, not a pindrel: link: mailto:someone@example.com"));
}

TEST_F(LinkTest, LinksBeforeStartAreHandledAfterItInOrder) {
  // make() alone, since the fixture's start() would also start the model and run the loop until
  // idle, hiding when the links are handled.
  make();
  model->handle(recordLink("m1", "&title=First"));
  model->handle("pindrel://stop");
  model->handle(recordLink("m2", "&title=Second"));
  EXPECT_TRUE(recordings.made().empty());
  model->start();
  EXPECT_TRUE(recordings.made().empty());  // not inside start()
  time.runUntilIdle();
  // Two recordings prove the order: were the stop lost or handled last, the link for m2 would meet
  // a running recording and be ignored, leaving one.
  ASSERT_EQ(recordings.made().size(), 2u);
  EXPECT_EQ(recordings.made()[0]->title(), "First");
  EXPECT_EQ(recordings.made()[1]->title(), "Second");
  EXPECT_NE(model->recording(), nullptr);
}

TEST_F(LinkTest, ALinkWaitsForTheMicrophoneAtMost900s) {
  struct Case {
    platform::Duration allowedAfter;
    bool starts;
  };
  // The refresh every 3 s sees the answer: at 897 s (started), at 900 s (too late).
  for (const Case& c : {Case{896s, true}, Case{898s, false}}) {
    model.reset();
    // The row before leaves the microphone authorized, so it is set back before start() reads it.
    permissions.mic = Microphone::notDetermined;
    start();
    model->handle(recordLink("m1"));
    EXPECT_EQ(model->recording(), nullptr);
    EXPECT_EQ(model->phase().get(), Phase::setup);
    EXPECT_TRUE(logHas("Link: microphone not allowed yet — will start as soon as it is allowed"));
    advance(c.allowedAfter);
    permissions.mic = Microphone::authorized;
    // 896 s and 2 s more pass the refresh at 897 s, within the wait; 898 s and 2 s more reach the
    // one at 900 s, when the link no longer starts anything.
    advance(2s);  // the next permission refresh
    EXPECT_EQ(model->recording() != nullptr, c.starts) << c.allowedAfter.count();
    if (model->recording()) model->stop("test", true, 0s);
  }
}

TEST_F(LinkTest, ALinkThatWaitedDuringARecordingStartsWhenItEnds) {
  permissions.mic = Microphone::notDetermined;
  start();
  model->handle(recordLink("m1", "&title=From+the+site"));
  ASSERT_EQ(model->phase().get(), Phase::setup);
  // The setup screen's Start goes ahead with what is allowed.
  model->manualStart("Own", std::nullopt, "Start pressed", std::nullopt, false);
  permissions.mic = Microphone::authorized;
  // One refresh period, so the model learns that the microphone is allowed while "Own" is still
  // running.
  advance(3s);
  EXPECT_EQ(last().title(), "Own");  // the running recording is not interrupted

  // Ending "Own" is what frees the waiting link; the loop then runs until idle before the new
  // recording is looked for.
  model->stop("Stop pressed", true, 0s);
  time.runUntilIdle();
  ASSERT_NE(model->recording(), nullptr);
  EXPECT_EQ(model->title().get(), "From the site");
  EXPECT_EQ(model->phase().get(), Phase::recording);
}

TEST_F(LinkTest, TheSetupScreenOfAWaitingLinkStaysThroughTheLastRecordingsFinishing) {
  start();
  model->manualStart("Own", std::nullopt, "Start pressed", std::nullopt, false);
  // Stopped but not completed: the result arrives only with complete() below, after the link has
  // brought up the setup screen.
  model->stop("Stop pressed", true, 0s);
  permissions.mic = Microphone::denied;
  // Lets a refresh read the denial before the link arrives, so that the link has to wait instead
  // of starting a recording.
  advance(3s);
  model->handle(recordLink("m1"));
  EXPECT_EQ(model->phase().get(), Phase::setup);
  last().complete(home.root() / "Own.mp4");
  // The late result must not replace the setup screen, which the waiting link still needs, yet the
  // saved file is noted.
  EXPECT_EQ(model->phase().get(), Phase::setup);
  EXPECT_TRUE(model->lastSaved().get());
}

TEST_F(LinkTest, FirstPhaseFollowsThePermissions) {
  struct Case {
    Microphone mic;
    bool callAllowed;
    bool screen;
    bool video;
    Phase phase;
  };
  // Screen capture counts only when video is wanted: without it, the second row gives setup and
  // the third ready.
  const Case cases[] = {
      {Microphone::authorized, true, true, true, Phase::ready},
      {Microphone::authorized, true, false, true, Phase::setup},
      {Microphone::authorized, true, false, false, Phase::ready},
      {Microphone::authorized, false, true, true, Phase::setup},
      {Microphone::denied, true, true, false, Phase::setup},
  };
  for (const Case& c : cases) {
    model.reset();
    // All four inputs are set in each row, before start() picks the first phase, because the
    // permissions and defaults outlive the model and would otherwise keep the previous row's
    // values.
    permissions.mic = c.mic;
    permissions.screen = c.screen;
    defaults.set("callAudioAllowed", c.callAllowed);
    defaults.set("recordVideo", c.video);
    start();
    EXPECT_EQ(model->phase().get(), c.phase)
        << static_cast<int>(c.mic) << c.callAllowed << c.screen << c.video;
  }
  // Matches the last row: microphone denied, the other two allowed and video off.
  EXPECT_TRUE(logHas("Permissions: microphone denied, call audio ok, screen (video) ok; video off"));
}

}  // namespace
}  // namespace pindrel::model::testing
