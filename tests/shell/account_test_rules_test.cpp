#include "shell/modes/account_test_rules.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

TEST(AccountTestRulesTest, WaitReadsADecimalNumberElseSixSeconds) {
  struct Case {
    std::optional<std::string> text;
    double seconds;
  };
  const Case cases[] = {
      {std::nullopt, 6}, {"2.5", 2.5}, {"0", 0},      {"word", 6},
      {"", 6},           {"3s", 6},    {"-1", 6},     {"inf", 6},
      {"nan", 6},        {" 2", 6},
  };
  for (const Case& c : cases) EXPECT_EQ(waitSeconds(c.text), c.seconds) << c.text.value_or("(absent)");
}

TEST(AccountTestRulesTest, OnlyRecordingsIdleForMoreThan180SecondsAreAbandoned) {
  EXPECT_FALSE(shouldAbandon(180));
  EXPECT_TRUE(shouldAbandon(180.5));
  EXPECT_FALSE(shouldAbandon(12));
}

TEST(AccountTestRulesTest, ServerRecordingsLineListsEveryRecordingWithWholeIdleSeconds) {
  EXPECT_EQ(serverRecordingsList({}), "[]");
  EXPECT_EQ(serverRecordingsList({{"m-1", 180, false}, {"m-2", 180.5, true}}),
            "[\"m-1 idle 180\", \"m-2 idle 180\"]");
  EXPECT_EQ(wholeSeconds(1e300), "9223372036854775807");
}

TEST(AccountTestRulesTest, UploadStatesByCaseName) {
  using recording::UploadState;
  EXPECT_EQ(uploadStateText(UploadState::sending()), "sending");
  EXPECT_EQ(uploadStateText(UploadState::offline()), "offline");
  EXPECT_EQ(uploadStateText(UploadState::slow()), "slow");
  EXPECT_EQ(uploadStateText(UploadState::done()), "done");
  EXPECT_EQ(uploadStateText(UploadState::failed("no key")), "failed(\"no key\")");
}

}  // namespace
}  // namespace pindrel::shell
