/*
 * Runs real HTTP exchanges between a session and a scripted service on this machine, and checks
 * both what the service saw and what the caller got back. Each exchange ends in a result that
 * holds either a response, whatever its status, or a transport error; the fixture's response() and
 * error() unpack one and fail the test on the other. Time limits run on the fixture's virtual
 * clock, so tests of them first wait until the service holds the request, then advance the clock,
 * and only then look at the future.
 */
#include "platform/net/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include <nlohmann/json.hpp>

#include "platform/runtime/virtual_time.h"
#include "support/service_double.h"

namespace pindrel::platform {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::ServiceCall;
using testing::ServiceDouble;

class HttpTest : public ::testing::Test {
 protected:
  // The session is built on this clock and talks to the service below, so it has to be destroyed
  // before both.
  VirtualRuntime time;  // first member: destroyed last
  ServiceDouble service;
  std::unique_ptr<HttpSession> session = makeSession({}, time.clock());

  HttpRequest request(const std::string& path, std::string method = "GET") {
    auto url = Url::parse(service.baseAddress() + path);
    EXPECT_TRUE(url);
    HttpRequest r{*url};
    r.method = std::move(method);
    return r;
  }

  // Starts the exchange; the future holds its outcome.
  std::future<HttpResult> begin(HttpRequest r) {
    // A promise cannot be copied, so the callback holds it through a shared pointer, which also
    // keeps it alive after begin() has returned.
    auto promise = std::make_shared<std::promise<HttpResult>>();
    auto future = promise->get_future();
    session->start(std::move(r), [promise](HttpResult result) { promise->set_value(std::move(result)); });
    return future;
  }

  // The reference points into the result passed in, so a temporary result is good only until the
  // end of the full expression. On a transport error the test is marked as failed and an empty
  // response is returned, so that the caller can carry on without a bad access.
  static const HttpResponse& response(const HttpResult& result) {
    static const HttpResponse none;
    const auto* r = std::get_if<HttpResponse>(&result);
    // The message is built only when the check fails, so the get for the other alternative is not
    // reached on success.
    EXPECT_NE(r, nullptr) << "a transport error: " << std::get<TransportError>(result).description;
    return r ? *r : none;
  }
  static TransportError error(const HttpResult& result) {
    const auto* e = std::get_if<TransportError>(&result);
    EXPECT_NE(e, nullptr) << "an answer with status " << std::get<HttpResponse>(result).status;
    return e ? *e : TransportError{};
  }
};

TEST_F(HttpTest, SendsMethodHeadersAndBodyAndReturnsStatusHeadersAndBody) {
  service.grantCode("c1", "device-1", "anna@pindrel.example");
  HttpRequest r = request("/api/desktop/devices/exchange", "POST");
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"code":"c1","state":"S"})";
  const HttpResult result = session->send(r);
  const HttpResponse& answer = response(result);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.header("content-type"), "application/json");
  const auto reply = nlohmann::json::parse(answer.body);
  EXPECT_EQ(reply["deviceToken"], "device-1");

  const auto seen = service.requests(ServiceCall::exchange);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"code":"c1","state":"S"})");
  // The request set neither of these headers, so one seen here would have been added by the
  // session.
  EXPECT_EQ(seen[0].header("expect"), std::nullopt);
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_TRUE(service.violations().empty());
}

TEST_F(HttpTest, BodilessPostAndPutSendContentLengthZeroAndNoContentType) {
  service.addMeeting("m1");
  for (const char* method : {"POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    // Without this the earlier methods' requests would still be counted, and the check for exactly
    // one would fail from the second pass on.
    service.clearRecord();
    session->send(request("/api/desktop/recordings/m1/heartbeat", method));
    const auto seen = service.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, method);
    EXPECT_EQ(seen[0].header("content-type"), std::nullopt);
    // For DELETE the length header is left open: the test accepts it present or absent.
    if (std::string(method) != "DELETE") {
      EXPECT_EQ(seen[0].header("content-length"), "0");
    }
  }
}

TEST_F(HttpTest, BodyBytesArriveUnchanged) {
  const auto m = service.addMeeting("m1");
  HttpRequest urls = request("/api/desktop/recordings/m1/chunk-urls", "POST");
  urls.headers = {{"Authorization", "Bearer " + m.recordingKey}, {"Content-Type", "application/json"}};
  urls.body = R"({"numbers":[1]})";
  const auto reply = nlohmann::json::parse(response(session->send(urls)).body);
  // The upload address is taken whole from the service's reply, so it is parsed directly instead
  // of going through request(), which would put the base address in front.
  HttpRequest put{*Url::parse(reply["urls"][0]["url"].get<std::string>())};
  put.method = "PUT";
  // The explicit length keeps the leading zero byte, which would otherwise end the string at once:
  // three raw bytes and the six of " piece" make 9.
  put.body = std::string("\0\x01\xff piece", 9);
  EXPECT_EQ(response(session->send(put)).status, 200);
  EXPECT_EQ(service.meeting("m1")->pieces.at(1), *put.body);
  EXPECT_TRUE(service.violations().empty());
}

TEST_F(HttpTest, ARedirectIsReturnedNotFollowed) {
  service.script(ServiceCall::deviceMe,
                 Fault{.status = 302, .headers = {{"Location", service.baseAddress() + "/elsewhere"}}});
  const HttpResult result = session->send(request("/api/desktop/devices/me"));
  EXPECT_EQ(response(result).status, 302);
  // Following the redirect would have brought a second request to the same service.
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(HttpTest, OnlyHttpAndHttpsAreFetched) {
  // The port is the one the service listens on, so the error comes from the scheme and not from an
  // unreachable host.
  HttpRequest r{*Url::parse("ftp://127.0.0.1:" + std::to_string(service.port()) + "/x")};
  const TransportError e = error(session->send(r));
  EXPECT_EQ(e.code, TransportErrorCode::unsupportedURL);
  EXPECT_EQ(e.kind(), TransportKind::other);
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(HttpTest, TheTimeOutIsAnIdleLimitOnTheSessionClock) {
  // Two exchanges are held one after the other, hence two times.
  service.script(ServiceCall::deviceMe, Fault{.hold = true, .times = 2});
  HttpRequest r = request("/api/desktop/devices/me");
  r.timeout = 20s;

  // 19 s without a byte: still waiting, and the answer that then comes is taken.
  auto patient = begin(r);
  // The clock may move only once the request has arrived; otherwise the 19 s might pass before the
  // exchange has begun to wait.
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::deviceMe));
  time.advance(19s);
  service.release(ServiceCall::deviceMe);
  // These 10 s are real time, unlike the clock advanced above. They keep a stuck exchange from
  // blocking the test for good in get().
  ASSERT_EQ(patient.wait_for(10s), std::future_status::ready);
  // A 401 is as good as a 200 here: it proves that an answer was received and not a time-out.
  EXPECT_EQ(response(patient.get()).status, 401);

  // 20 s without a byte: timed out.
  auto impatient = begin(r);
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::deviceMe));
  time.advance(20s);
  ASSERT_EQ(impatient.wait_for(10s), std::future_status::ready);
  const TransportError e = error(impatient.get());
  EXPECT_EQ(e.code, TransportErrorCode::timedOut);
  EXPECT_EQ(e.kind(), TransportKind::timedOut);
  EXPECT_EQ(e.number(), -1001);
}

TEST_F(HttpTest, TheSessionsResourceLimitEndsAWholeExchange) {
  // The idle limit of 60 s is twice the time advanced below, so only the 30 s limit on the whole
  // exchange can end it.
  session = makeSession({.requestTimeout = 60s, .resourceTimeout = 30s}, time.clock());
  service.script(ServiceCall::deviceMe, Fault{.hold = true});
  auto pending = begin(request("/api/desktop/devices/me"));
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::deviceMe));
  time.advance(30s);
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error(pending.get()).code, TransportErrorCode::timedOut);
}

TEST_F(HttpTest, AReplyCutAfterItsHeadersIsALostConnection) {
  service.script(ServiceCall::deviceMe, Fault{.status = 200, .body = "{}", .cutAfterHeaders = true});
  const TransportError e = error(session->send(request("/api/desktop/devices/me")));
  // The 200 that had already come does not count: without its complete body the exchange is a
  // transport error, not a response.
  EXPECT_EQ(e.code, TransportErrorCode::networkConnectionLost);
  EXPECT_EQ(e.kind(), TransportKind::offline);
}

TEST_F(HttpTest, ARefusedConnectionIsOfflineUntilTheServiceListensAgain) {
  service.stopListening();
  const TransportError e = error(session->send(request("/api/desktop/devices/me")));
  EXPECT_EQ(e.code, TransportErrorCode::cannotConnectToHost);
  EXPECT_EQ(e.kind(), TransportKind::offline);
  EXPECT_EQ(e.number(), -1004);
  service.startListening();
  // The same session is used again, so a refused connection must not leave it unusable.
  EXPECT_EQ(response(session->send(request("/api/desktop/devices/me"))).status, 401);
}

TEST_F(HttpTest, ClosingTheSessionCancelsWhatIsInFlight) {
  service.script(ServiceCall::deviceMe, Fault{.hold = true});
  auto pending = begin(request("/api/desktop/devices/me"));
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::deviceMe));
  // Destroying the session must still deliver a result to the callback, or whoever waits on the
  // future would never get an outcome.
  session.reset();
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error(pending.get()).code, TransportErrorCode::cancelled);
}

TEST_F(HttpTest, OneSessionServesManyCallersAtOnce) {
  std::vector<std::future<HttpResult>> answers;
  for (int i = 0; i < 8; ++i) {
    auto promise = std::make_shared<std::promise<HttpResult>>();
    answers.push_back(promise->get_future());
    session->start(request("/api/desktop/devices/me"),
                   [promise](HttpResult result) { promise->set_value(std::move(result)); });
  }
  // Waiting begins only after all eight have been started, so the session has to cope with
  // exchanges that overlap.
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(response(answer.get()).status, 401);
  }
}

TEST_F(HttpTest, AReplyLongerThanTheExchangesLimitEndsItAndKeepsNoBody) {
  const std::string large(64 * 1024, 'x');
  // Zero times keeps the fault in force for all the requests below: three from the table and one
  // from the small session.
  service.script(ServiceCall::deviceMe, Fault{.status = 200, .body = large, .times = 0});
  struct Case {
    std::optional<std::size_t> limit;
    bool fits;
  };
  // The limit is inclusive: a body of 65536 bytes passes at 65536 and is refused at 65535.
  for (const Case c : {Case{64 * 1024, true}, Case{64 * 1024 - 1, false}, Case{100, false}}) {
    SCOPED_TRACE(c.limit.value_or(0));
    HttpRequest r = request("/api/desktop/devices/me");
    r.maxResponseBytes = c.limit;
    const HttpResult result = session->send(r);
    if (c.fits) {
      EXPECT_EQ(response(result).body.size(), large.size());
    } else {
      EXPECT_EQ(error(result).code, TransportErrorCode::dataLengthExceedsMaximum);
      EXPECT_EQ(error(result).number(), -1103);
    }
  }
  // The session's own limit applies to requests that give none.
  auto small = makeSession(SessionConfig{.maxResponseBytes = 1000}, time.clock());
  EXPECT_EQ(error(small->send(request("/api/desktop/devices/me"))).code,
            TransportErrorCode::dataLengthExceedsMaximum);
}

TEST_F(HttpTest, AHeaderThatCouldAddLinesOfItsOwnIsNeverSent) {
  // Line breaks are tried both inside a value and at its very end, then a name with a space and an
  // empty name.
  for (const HttpHeader& header : {HttpHeader{"Authorization", "Device k\r\nX-Admin: 1"},
                                   HttpHeader{"Authorization", "Bearer k\n"},
                                   HttpHeader{"X-Bad Name", "v"}, HttpHeader{"", "v"}}) {
    SCOPED_TRACE(header.name + ": " + header.value);
    HttpRequest r = request("/api/desktop/devices/me");
    r.headers = {header};
    EXPECT_EQ(error(session->send(r)).code, TransportErrorCode::invalidHeader);
  }
  // The refusal comes before anything is sent: none of the four requests reached the service.
  EXPECT_EQ(service.requests().size(), 0u);
}

TEST_F(HttpTest, AnExchangeEndsAsCancelledOnceItsCallerCancelsIt) {
  service.script(ServiceCall::deviceMe, Fault{.hold = true});
  std::atomic<bool> cancel{false};
  HttpRequest r = request("/api/desktop/devices/me");
  // The flag is atomic because the exchange may read it on another thread than the one that sets
  // it. It is captured by reference, so it has to outlive the exchange.
  r.cancelled = [&cancel] { return cancel.load(); };
  auto pending = begin(std::move(r));
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::deviceMe));
  // While the callable returns false the exchange stays open, so merely supplying one does not end
  // it.
  EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
  cancel = true;
  // Well before the held reply would be let go at the end of the test.
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(error(pending.get()).code, TransportErrorCode::cancelled);
  service.releaseAll();
}

}  // namespace
}  // namespace pindrel::platform
