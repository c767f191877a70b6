/*
 * Holds parseJson to its nesting bound: text nested up to kMaxJsonDepth levels is read in full,
 * while deeper, malformed or cut-short text gives a discarded value instead of an exception.
 */
#include "platform/runtime/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pindrel::platform {
namespace {

// As an example, nested(2, '[', ']', "3") gives "[[3]]".
std::string nested(std::size_t levels, char open, char close, const std::string& inside = "") {
  return std::string(levels, open) + inside + std::string(levels, close);
}

TEST(JsonTextTest, RefusesMalformedTextAndNestingDeeperThanTheBound) {
  struct Case {
    std::string text;
    bool read;
  };
  // An object counts as a level just as an array does: {"a": ...} around kMaxJsonDepth - 1 arrays
  // is exactly at the bound, and one more array goes over.
  const Case cases[] = {
      {R"({"a": [1, {"b": null}]})", true},
      {"7", true},
      {nested(kMaxJsonDepth, '[', ']'), true},
      {nested(kMaxJsonDepth + 1, '[', ']'), false},
      {"{\"a\":" + nested(kMaxJsonDepth - 1, '[', ']') + "}", true},
      {"{\"a\":" + nested(kMaxJsonDepth, '[', ']') + "}", false},
      {nested(100000, '[', ']'), false},
      // Cut short: refused as malformed, deep or not.
      {std::string(100000, '['), false},
      {"{\"a\": 1", false},
      {"", false},
      {"[1] 2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " (" + std::to_string(c.text.size()) + " bytes)");
    const nlohmann::json value = parseJson(c.text);
    EXPECT_EQ(!value.is_discarded(), c.read);
  }
}

TEST(JsonTextTest, KeepsTheWholeValueWithinTheBound) {
  const nlohmann::json value = parseJson(R"({"a": [1, {"b": [true, "x"]}], "c": 2.5})");
  EXPECT_EQ(value, nlohmann::json::parse(R"({"c": 2.5, "a": [1, {"b": [true, "x"]}]})"));
  const nlohmann::json deepest = parseJson(nested(kMaxJsonDepth, '[', ']', "3"));
  const nlohmann::json* inner = &deepest;
  // Steps one array inwards per round, so after kMaxJsonDepth rounds inner points at the 3.
  for (std::size_t level = 0; level < kMaxJsonDepth; ++level) {
    ASSERT_TRUE(inner->is_array() && inner->size() == 1u) << level;
    inner = &(*inner)[0];
  }
  EXPECT_EQ(*inner, 3);
}

}  // namespace
}  // namespace pindrel::platform
