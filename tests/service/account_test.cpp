/*
 * Checks, with no network, how account code builds its state token, trims text and turns server
 * replies into meetings and recordings. The tests run tables of input and expected result through
 * static or free functions, so no account object or call order is involved. The reply tables pin
 * two different attitudes to bad input: a creation reply lacking its key or id fails as a whole,
 * while a recordings list always yields a list, possibly empty.
 */
#include "service/account.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "platform/runtime/uuid.h"

namespace pindrel::service {
namespace {

using namespace std::chrono_literals;

TEST(AccountTextTest, StateTokenForm) {
  struct Case {
    const char* first;
    const char* second;
    const char* token;
  };
  // The token is the first UUID without dashes (32 digits) followed by the first 8 digits of the
  // second: 32 + 8 = 40. In the first row the tail is ABCDEF01, and the rest of the second UUID is
  // dropped.
  const Case cases[] = {
      {"0F6A7C52-1D3B-4E5F-8A9B-0C1D2E3F4A5B", "ABCDEF01-2345-4678-9ABC-DEF012345678",
       "0F6A7C521D3B4E5F8A9B0C1D2E3F4A5BABCDEF01"},
      {"00000000-0000-4000-8000-000000000000", "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF",
       "00000000000040008000000000000000FFFFFFFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(makeStateToken(c.first, c.second), c.token);
  // regex_match must cover the whole string, so this also fixes the length at 40 and rejects
  // dashes and lowercase digits.
  const std::regex token("[0-9A-F]{40}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string t = makeStateToken(platform::randomUuid(), platform::randomUuid());
    EXPECT_TRUE(std::regex_match(t, token)) << t;
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(AccountTextTest, TrimWhitespace) {
  struct Case {
    const char* text;
    const char* trimmed;
  };
  // Besides ASCII blanks, the rows cover UTF-8 spaces and separators of two and three bytes, while
  // blanks inside the text stay. The literal is split before "Board" because B is a hex digit and
  // would otherwise be read as part of the \xA0 escape.
  const Case cases[] = {
      {"  Weekly sync \n", "Weekly sync"},
      {"\t\r\n", ""},
      {"", ""},
      {"a  b", "a  b"},
      {"\xC2\xA0" "Board" "\xE2\x80\xA8", "Board"},
      {"\xE3\x80\x80" "会議" "\xE2\x80\x89", "会議"},
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(trimWhitespace(c.text), c.trimmed) << c.text;
}

TEST(AccountRepliesTest, MeetingFromACreationReply) {
  struct Case {
    const char* reply;
    std::optional<Meeting> meeting;
  };
  const std::string server = "http://127.0.0.1:9";
  // The id and key must both be strings, and only the key must be non-empty. The other fields
  // never fail the reply: video becomes true unless it is a real boolean, and a title that is
  // blank after trimming or not a string becomes no title.
  const Case cases[] = {
      {R"({"meetingId":"m1","key":"k1","video":false,"title":" Sync \n"})",
       Meeting{{server, "m1", false}, "k1", "Sync"}},
      {R"({"meetingId":"m1","key":"k1"})", Meeting{{server, "m1", true}, "k1", std::nullopt}},
      {R"({"meetingId":"","key":"k1","video":"no","title":"   "})", Meeting{{server, "", true}, "k1", std::nullopt}},
      {R"({"meetingId":"m1","key":"k1","title":7})", Meeting{{server, "m1", true}, "k1", std::nullopt}},
      {R"({"meetingId":"m1","key":""})", std::nullopt},
      {R"({"meetingId":"m1"})", std::nullopt},
      {R"({"meetingId":5,"key":"k1"})", std::nullopt},
      {R"({"key":"k1"})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto outcome = Account::meetingFrom(nlohmann::json::parse(c.reply), server);
    ASSERT_EQ(outcome.ok(), c.meeting.has_value());
    if (outcome.ok()) {
      EXPECT_EQ(outcome.value(), *c.meeting);
    } else {
      EXPECT_EQ(describe(outcome.failure()), "bad answer: no meetingId/key");
    }
  }
}

TEST(AccountRepliesTest, RecordingsFromAListReply) {
  struct Case {
    const char* reply;
    std::vector<ServerRecording> list;
  };
  // An entry without a meetingId is skipped and its neighbours are kept. Seconds may be
  // fractional, so 12.5 becomes 12500 ms; a quoted number counts as 0, and hasChunks given as 1
  // rather than true counts as false.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"recordings":{}})", {}},
      {R"({"recordings":[{"meetingId":"a","idleSeconds":12.5,"hasChunks":true},{"idleSeconds":1},{"meetingId":"b"}]})",
       {{"a", 12500ms, true}, {"b", 0s, false}}},
      {R"({"recordings":[{"meetingId":"a","idleSeconds":"7","hasChunks":1}]})", {{"a", 0s, false}}},
      {R"({"recordings":[{"meetingId":"a","idleSeconds":3}]})", {{"a", 3s, false}}},
      // Beyond what the clock holds, and below zero.
      {R"({"recordings":[{"meetingId":"a","idleSeconds":1e300},{"meetingId":"b","idleSeconds":-4}]})",
       {{"a", platform::kLongestWait, false}, {"b", 0s, false}}},
      {R"({"recordings":[{"meetingId":"a"},"b"]})", {}},  // not all objects: nothing
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Account::recordingsFrom(nlohmann::json::parse(c.reply)), c.list) << c.reply;
  }
}

}  // namespace
}  // namespace pindrel::service
