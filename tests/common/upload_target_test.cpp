/*
 * Checks the record of where a recording is uploaded: which servers are accepted, which address
 * its meeting opens at, and how it is stored as a small JSON file. The first two depend on the
 * host, which supplies the built-in addresses and the current one. No test here records a probe,
 * so the third address stays current and built-in servers open there. Reading is strict about the
 * three keys and gives no target when one is absent or has the wrong type.
 */
#include "common/upload_target.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pindrel::common {
namespace {

const PindrelHost::Addresses kAll = {"https://one.pindrel.example", "https://two.pindrel.example",
                                     "https://three.pindrel.example"};

class UploadTargetTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  // Built from defaults, which in turn needs home, so the three members must keep this order.
  PindrelHost host{kAll, defaults};
};

TEST_F(UploadTargetTest, AllowedServers) {
  struct Case {
    const char* server;
    bool allowed;
  };
  const Case cases[] = {
      {"https://one.pindrel.example", true},
      {"https://three.pindrel.example", true},
      {"https://two.pindrel.example:8443", true},
      {"http://one.pindrel.example", false},  // built-in hosts only over https
      {"http://localhost:3000", true},
      {"https://localhost", true},
      {"https://127.0.0.1", true},
      {"http://127.0.0.1:4567", true},
      {"ftp://localhost", false},
      {"pindrel://localhost", false},
      {"https://evil.example", false},
      {"https://one.pindrel.example.evil.example", false},
      {"https://evil.example#one.pindrel.example", false},
      {"https://one.pindrel.example@evil.example", false},
      {"http://127.0.0.2", false},
      {"http://localhost.evil.example", false},
      {"one.pindrel.example", false},
      {"https://", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UploadTarget::allowed(c.server, host), c.allowed) << c.server;
  }
}

TEST_F(UploadTargetTest, MeetingURL) {
  struct Case {
    UploadTarget target;
    std::optional<std::string> url;
  };
  // The meeting's id has to stay a single path segment. Its slashes become %2F, so "../devices/me"
  // cannot climb to another path, and an id that is just ".." has its dots encoded too. A blank
  // becomes %20.
  const Case cases[] = {
      // Only address 3 is up: a meeting made against address 1 opens on 3.
      {{kAll[0], "m-1", true}, "https://three.pindrel.example/meetings/m-1"},
      {{kAll[1] + "/", "m-1", true}, "https://three.pindrel.example/meetings/m-1"},
      {{"http://localhost:3000/", "m 2", true}, "http://localhost:3000/meetings/m%202"},
      {{kAll[0], "../devices/me", true}, "https://three.pindrel.example/meetings/..%2Fdevices%2Fme"},
      {{kAll[0], "..", true}, "https://three.pindrel.example/meetings/%2E%2E"},
      {{"not a server", "m-1", true}, std::nullopt},
      {{"", "m-1", true}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target.server + " " + c.target.meetingId);
    const auto url = c.target.meetingURL(host);
    // Ends the test on a mismatch, so the expected text is read only when there is one.
    ASSERT_EQ(url.has_value(), c.url.has_value());
    if (url) {
      EXPECT_EQ(url->text(), *c.url);
    }
  }
}

TEST_F(UploadTargetTest, JsonReader) {
  struct Case {
    const char* text;
    std::optional<UploadTarget> target;
  };
  // All three keys are required, each with its own type: neither "true" nor 1 passes for a
  // boolean, and null does not pass for a string. The order of the keys is free and unknown ones
  // are ignored.
  const Case cases[] = {
      {R"({"server":"https://one.pindrel.example","meetingId":"m1","video":false})",
       UploadTarget{"https://one.pindrel.example", "m1", false}},
      {R"({"video":true,"meetingId":"m1","server":"s","extra":[1,2]})", UploadTarget{"s", "m1", true}},
      {R"({"server":"s","meetingId":"m1"})", std::nullopt},
      {R"({"server":"s","video":true})", std::nullopt},
      {R"({"meetingId":"m1","video":true})", std::nullopt},
      {R"({"server":"s","meetingId":7,"video":true})", std::nullopt},
      {R"({"server":"s","meetingId":"m1","video":"true"})", std::nullopt},
      {R"({"server":"s","meetingId":"m1","video":1})", std::nullopt},
      {R"({"server":null,"meetingId":"m1","video":true})", std::nullopt},
      {R"(["s","m1",true])", std::nullopt},
      {R"(not json)", std::nullopt},
      {"", std::nullopt},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A separate file for each case, target-0.json onwards, so no case can read what an earlier
    // one left.
    const auto file = home.root() / ("target-" + std::to_string(index++) + ".json");
    testing::writeFile(file, c.text);
    EXPECT_EQ(UploadTarget::readFile(file), c.target);
  }
  EXPECT_EQ(UploadTarget::readFile(home.root() / "missing.json"), std::nullopt);
}

TEST_F(UploadTargetTest, FileRoundTripHasExactlyTheThreeKeys) {
  // The quotation marks and the blank in the id test that writing escapes what reading has to
  // restore.
  const UploadTarget target{"http://127.0.0.1:4567", "m \"1\"", true};
  const auto file = home.root() / "target.json";
  ASSERT_TRUE(target.writeFile(file));
  EXPECT_EQ(UploadTarget::readFile(file), target);
  const auto stored = nlohmann::json::parse(testing::readFile(file));
  EXPECT_EQ(stored.size(), 3u);
  EXPECT_EQ(testing::readFile(file).find('\n'), std::string::npos);  // compact
  // No temporary file may remain beside the target after a successful write.
  EXPECT_FALSE(std::filesystem::exists(home.root() / "target.json.tmp"));
  // A missing folder is reported as false; it is not created.
  EXPECT_FALSE(target.writeFile(home.root() / "no-such-folder" / "target.json"));
}

}  // namespace
}  // namespace pindrel::common
