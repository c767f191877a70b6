/*
 * Sends real HTTP requests through DeviceApi to a local service double and checks both the result
 * handed back and what the double received. The fixture marks the double's address as up, so it is
 * the current one for built-in servers. Requests run asynchronously, and the call helper turns
 * each into a blocking one so that the tests can read the recorded requests right afterwards.
 */
#include "service/device_api.h"

#include <future>

#include "service_fixture.h"

namespace pindrel::service {
namespace {

using testing::ServiceCall;

class DeviceApiCallTest : public ServiceFixture {
 protected:
  // Address 1 is the double and counts as up; 2 and 3 lead nowhere.
  common::PindrelHost host{{service.baseAddress(), kTestAddresses[1], kTestAddresses[2]}, defaults};
  DeviceApi api{host, *session};

  void SetUp() override { host.recordProbe(service.baseAddress(), true); }

  // Blocks until the callback has delivered the result. The callback holds a reference to the
  // promise on this stack frame, which stays valid because get() does not return before the value
  // is set. The callback must run exactly once: with none the test would hang, and a second
  // set_value would throw.
  Outcome<Reply> call(const std::string& server, const std::string& path, std::string method,
                      std::optional<std::string> token, std::optional<nlohmann::json> body) {
    std::promise<Outcome<Reply>> promise;
    api.call(server, path, std::move(method), std::move(token), std::move(body),
             [&promise](Outcome<Reply> result) { promise.set_value(std::move(result)); });
    return promise.get_future().get();
  }
};

TEST_F(DeviceApiCallTest, ABuiltInServerIsSentToTheCurrentAddress) {
  service.grantCode("c", "k");
  // The caller names address 2 with a trailing slash, yet the double at address 1 must get the
  // request, so the slash must not keep the address from being recognised as built-in.
  const auto result = call(kTestAddresses[1] + "/", "/api/desktop/devices/exchange", "POST",
                           std::nullopt, nlohmann::json{{"code", "c"}, {"state", "s"}});
  ASSERT_TRUE(result.ok()) << describe(result.failure());
  EXPECT_EQ(result.value()["deviceToken"], "k");
  EXPECT_EQ(service.count(ServiceCall::exchange), 1);
  // The streamed message is evaluated only when the expectation fails, so the index is not applied
  // to an empty list.
  EXPECT_TRUE(service.violations().empty()) << service.violations()[0];
}

TEST_F(DeviceApiCallTest, KeyAndBodyOnlyWhenGiven) {
  service.grantCode("c", "key-1");
  ASSERT_TRUE(call(service.baseAddress(), "/api/desktop/devices/exchange", "POST", std::nullopt,
                   nlohmann::json{{"code", "c"}, {"state", "s"}})
                  .ok());
  const auto me = call(service.baseAddress(), "/api/desktop/devices/me", "GET", "key-1", std::nullopt);
  ASSERT_TRUE(me.ok());
  const auto seen = service.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // nlohmann::json keeps object keys sorted and dumps without spaces by default, so the body can
  // be compared as exact text.
  EXPECT_EQ(seen[0].body, R"({"code":"c","state":"s"})");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer key-1");
  EXPECT_EQ(seen[1].header("content-type"), std::nullopt);
  EXPECT_TRUE(seen[1].body.empty());
  EXPECT_TRUE(service.violations().empty());
}

TEST_F(DeviceApiCallTest, NothingIsSentForABadAddressOrABodyThatIsNotJson) {
  const auto badUrl = call("not a server", "/api/desktop/devices/me", "GET", std::nullopt, std::nullopt);
  ASSERT_FALSE(badUrl.ok());
  EXPECT_EQ(describe(badUrl.failure()), "bad answer: url");
  // The bytes FF FE are not valid UTF-8, so the JSON cannot be serialised. That must come back as
  // a failure through the callback, not as an exception.
  const auto badBody = call(service.baseAddress(), "/api/desktop/devices/recordings", "POST", "k",
                            nlohmann::json{{"title", std::string("\xff\xfe")}});
  ASSERT_FALSE(badBody.ok());
  EXPECT_TRUE(std::holds_alternative<BodyEncodingError>(badBody.failure()));
  // Checked after both calls, so it covers the bad address and the bad body alike.
  EXPECT_TRUE(service.requests().empty());
}

TEST_F(DeviceApiCallTest, ATransportFailureComesBackUnchanged) {
  // With the port closed the connection fails before any HTTP status exists, and the failure must
  // keep its transport type and not become an account error.
  service.stopListening();
  const auto result = call(service.baseAddress(), "/api/desktop/devices/me", "GET", "k", std::nullopt);
  ASSERT_FALSE(result.ok());
  const auto* transport = std::get_if<platform::TransportError>(&result.failure());
  ASSERT_NE(transport, nullptr);
  EXPECT_EQ(transport->kind(), platform::TransportKind::offline);
}

}  // namespace
}  // namespace pindrel::service
