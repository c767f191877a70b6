/*
 * Feeds ready-made HTTP results to DeviceApi::interpret and checks how each becomes a JSON object
 * or a failure. The status alone decides between success and failure; the body can only supply the
 * content of a success or the reason of a refusal. Unreadable bodies therefore never turn a
 * success into a failure.
 */
#include "service/device_api.h"

#include <gtest/gtest.h>

namespace pindrel::service {
namespace {

platform::HttpResult answer(int status, std::string body) {
  return platform::HttpResponse{status, {}, std::move(body)};
}

TEST(DeviceApiTest, StatusMap) {
  struct Case {
    int status;
    const char* body;
    std::optional<AccountError> failure;
    const char* description;
  };
  // Only 403 and 413 look at the code in the body. Without a usable string they fall back to
  // "forbidden" and "storage_full", so {"code":7} with 403 gives "refused: forbidden". A 401 means
  // revoked whatever its body says, and 500 keeps only its number although a code is present.
  const Case cases[] = {
      {200, R"({"a":1})", std::nullopt, ""},
      {204, "", std::nullopt, ""},
      {200, "[1,2]", std::nullopt, ""},
      {299, "not json", std::nullopt, ""},
      {401, R"({"code":"x"})", AccountError::revoked(), "device key revoked"},
      {403, R"({"code":"plan_minutes_exhausted"})", AccountError::refused("plan_minutes_exhausted"),
       "refused: plan_minutes_exhausted"},
      {403, R"({"code":7})", AccountError::refused("forbidden"), "refused: forbidden"},
      {403, "", AccountError::refused("forbidden"), "refused: forbidden"},
      {413, "", AccountError::refused("storage_full"), "refused: storage_full"},
      {413, R"({"code":"too_big"})", AccountError::refused("too_big"), "refused: too_big"},
      {500, R"({"code":"x"})", AccountError::http(500), "HTTP 500"},
      {302, "", AccountError::http(302), "HTTP 302"},
      {404, "", AccountError::http(404), "HTTP 404"},
      {0, "", AccountError::http(0), "HTTP 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const auto outcome = DeviceApi::interpret(answer(c.status, c.body));
    ASSERT_EQ(outcome.ok(), !c.failure.has_value());
    if (outcome.ok()) {
      EXPECT_TRUE(outcome.value().is_object());
      continue;
    }
    EXPECT_EQ(std::get<AccountError>(outcome.failure()), *c.failure);
    EXPECT_EQ(describe(outcome.failure()), c.description);
  }
  // The table checks only that a success holds an object. These two lines check the content: an
  // object is passed on, and an array is replaced by an empty object.
  EXPECT_EQ(DeviceApi::interpret(answer(200, R"({"a":1})")).value()["a"], 1);
  EXPECT_TRUE(DeviceApi::interpret(answer(200, "[1]")).value().empty());
}

TEST(DeviceApiTest, AReplyNestedTooDeepIsReadAsNoReply) {
  // Parsed as it stands, a reply this deep overflows the stack when it is copied or compared.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // The id beside the deep value is readable, so an empty result shows that the whole reply is
  // dropped and not just the deep branch.
  const auto ok = DeviceApi::interpret(answer(200, R"({"id":"m1","x":)" + deep + "}"));
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(ok.value().empty());
  // The code "x" is lost in the same way, which leaves the 403 with its fallback reason.
  const auto refused = DeviceApi::interpret(answer(403, R"({"code":"x","x":)" + deep + "}"));
  EXPECT_EQ(describe(refused.failure()), "refused: forbidden");
}

TEST(DeviceApiTest, TransportFailuresPassUnchanged) {
  const platform::TransportError timedOut{platform::TransportErrorCode::timedOut, "the request timed out"};
  const auto outcome = DeviceApi::interpret(timedOut);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(std::get<platform::TransportError>(outcome.failure()).code,
            platform::TransportErrorCode::timedOut);
  // A timeout must not look like a revoked key, since it says nothing about whether the key is
  // still valid.
  EXPECT_FALSE(isRevoked(outcome.failure()));
  EXPECT_EQ(AccountError::notConnected().description(), "not connected");
  EXPECT_EQ(AccountError::bad("url").description(), "bad answer: url");
}

}  // namespace
}  // namespace pindrel::service
