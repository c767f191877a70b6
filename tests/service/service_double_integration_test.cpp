// The recording calls of the service double, as the uploader's tests rely on them.

#include <nlohmann/json.hpp>

#include "service_fixture.h"

namespace pindrel::service {
namespace {

using nlohmann::json;
using testing::Fault;
using testing::ServiceCall;

// The tests send real HTTP requests through the fixture's session, then compare the replies with
// the state the double reports for the meeting.
class ServiceDoubleTest : public ServiceFixture {
 protected:
  // A copy taken at setup, good for the id and first key; later state has to be read through
  // service.meeting(). The slash in the id makes the path encoding matter.
  testing::DoubleMeeting meeting = service.addMeeting("m/1");

  // Without a body, neither a body nor a content type is sent; without a key, the meeting's own is
  // used. A transport failure makes std::get throw, which fails the test.
  platform::HttpResponse call(const std::string& path, std::string method,
                              std::optional<json> body = std::nullopt,
                              std::optional<std::string> key = std::nullopt) {
    auto url = platform::Url::parse(service.baseAddress() + "/api/desktop/recordings/" +
                                    platform::encodePathSegment(meeting.id) + path);
    platform::HttpRequest request{*url};
    request.method = std::move(method);
    request.headers.push_back({"Authorization", "Bearer " + key.value_or(meeting.recordingKey)});
    if (body) {
      request.headers.push_back({"Content-Type", "application/json"});
      request.body = body->dump();
    }
    const auto result = session->send(request);
    return std::get<platform::HttpResponse>(result);
  }

  // Uploads in two steps, as pieces have no fixed address: it asks for one under the piece number,
  // then sends the bytes there without the recording key. The ASSERT leaves just this helper, not
  // the calling test.
  void put(int number, const std::string& bytes) {
    const auto urls = json::parse(call("/chunk-urls", "POST", json{{"numbers", {number}}}).body);
    platform::HttpRequest request{*platform::Url::parse(urls["urls"][0]["url"].get<std::string>())};
    request.method = "PUT";
    request.body = bytes;
    ASSERT_EQ(std::get<platform::HttpResponse>(session->send(request)).status, 200);
  }
};

TEST_F(ServiceDoubleTest, PiecesFinishWithMissingAndDiscard) {
  put(1, "init");
  put(3, "third");
  auto status = json::parse(call("", "GET").body);
  // Piece 2 is left out on purpose, so the finish below has a gap to report.
  EXPECT_EQ(status["uploaded"], json::array({1, 3}));
  EXPECT_EQ(status["finished"], false);

  const auto refused = call("/finish", "POST");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(json::parse(refused.body), (json{{"code", "missing_chunks"}, {"missing", {2}}}));
  put(2, "second");
  // The double drops a piece it had accepted, so the next finish names 3 although it was uploaded.
  service.losePiece(meeting.id, 3);
  EXPECT_EQ(json::parse(call("/finish", "POST").body)["missing"], json::array({3}));
  EXPECT_EQ(call("/finish", "POST", json{{"allowMissing", true}}).status, 200);
  EXPECT_TRUE(service.meeting(meeting.id)->finishedWithAllowMissing.value_or(false));
  // Finishing again is refused with a different code from the one for missing pieces, though
  // pieces remain readable.
  EXPECT_EQ(json::parse(call("/finish", "POST").body)["code"], "already_finished");
  EXPECT_EQ(service.meeting(meeting.id)->pieces.at(2), "second");
  EXPECT_TRUE(service.violations().empty()) << service.violations()[0];
}

TEST_F(ServiceDoubleTest, HeartbeatFlagsKeysAndChecks) {
  EXPECT_EQ(json::parse(call("/heartbeat", "POST").body),
            (json{{"finished", false}, {"stopped", false}, {"stopRequested", false}}));
  service.setFlags(meeting.id, std::nullopt, std::nullopt, true);
  EXPECT_EQ(json::parse(call("/heartbeat", "POST").body)["stopRequested"], true);
  EXPECT_EQ(service.meeting(meeting.id)->heartbeats, 2);
  EXPECT_EQ(call("/heartbeat", "POST", std::nullopt, "wrong-key").status, 401);
  service.revokeRecordingKey(meeting.id);
  EXPECT_EQ(call("", "GET").status, 401);
  // Requests with a wrong or revoked key get 401 but aren't listed as violations.
  EXPECT_TRUE(service.violations().empty());

  // What the double finds wrong is listed.
  call("/heartbeat", "POST", json::object());
  call("/finish", "POST", json{{"allowMissing", false}});
  std::string all;
  for (const auto& v : service.violations()) all += v + "\n";
  EXPECT_NE(all.find("heartbeat"), std::string::npos) << all;
  EXPECT_NE(all.find("a body where the call takes none"), std::string::npos) << all;
  EXPECT_NE(all.find("\"allowMissing\" is sent only as true"), std::string::npos) << all;
}

TEST_F(ServiceDoubleTest, FaultsApplyPerCallMeetingAndPiece) {
  // A fault with a piece number waits for a request that names the piece: asking for 1 passes,
  // asking for 2 and 3 gets the 503 and uses it up.
  service.script(ServiceCall::chunkUrls, Fault{.status = 503, .pieceNumber = 2});
  service.script(ServiceCall::status, Fault{.status = 200, .body = "not json", .times = 2});
  EXPECT_EQ(call("/chunk-urls", "POST", json{{"numbers", {1}}}).status, 200);
  EXPECT_EQ(call("/chunk-urls", "POST", json{{"numbers", {2, 3}}}).status, 503);
  EXPECT_EQ(call("/chunk-urls", "POST", json{{"numbers", {2}}}).status, 200);  // used up
  EXPECT_EQ(call("", "GET").body, "not json");
  EXPECT_EQ(call("", "GET").body, "not json");
  EXPECT_NE(call("", "GET").body, "not json");
  // Faulted replies are counted too: two scripted ones and one real.
  EXPECT_EQ(service.count(ServiceCall::status), 3);
  EXPECT_EQ(call("/discard", "POST").status, 200);
  EXPECT_TRUE(service.meeting(meeting.id)->discarded);
  // The id arrives decoded, although it travelled as a single encoded path segment.
  EXPECT_EQ(service.requests(ServiceCall::discard)[0].meetingId, "m/1");
}

}  // namespace
}  // namespace pindrel::service
