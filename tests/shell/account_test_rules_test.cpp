/*
 * Checks the pure rules behind the account test: how long to wait, which server recordings to
 * abandon and how recordings and upload states are printed.
 */
#include "shell/modes/account_test_rules.h"

#include <gtest/gtest.h>

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;

// PINDREL_TEST_WAIT reads seconds as the speaker test does (their reader is tested with the mode
// choice): the same spellings count, the rest gives six seconds.
TEST(AccountTestRulesTest, WaitReadsADecimalNumberElseSixSeconds) {
  struct Case {
    std::optional<std::string> text;
    platform::Duration wait;
  };
  // The whole text must be a plain decimal: a unit, a leading space, a minus or an exponent gives
  // 6 s. 9300000000 s exceeds what 64-bit nanoseconds can hold (about 9223372036 s), so it is
  // capped.
  const Case cases[] = {
      {std::nullopt, 6s}, {"2.5", 2500ms}, {"0", 0s},   {"word", 6s},      {"", 6s},
      {"3s", 6s},         {"-1", 6s},      {"inf", 6s}, {"nan", 6s},       {" 2", 6s},
      {"+2", 2s},         {"1e1", 6s},     {"9300000000", platform::kLongestWait},
  };
  for (const Case& c : cases) EXPECT_EQ(waitSeconds(c.text), c.wait) << c.text.value_or("(absent)");
}

TEST(AccountTestRulesTest, OnlyRecordingsIdleForMoreThan180SecondsAreAbandoned) {
  EXPECT_FALSE(shouldAbandon(180s));
  // The limit is compared before rounding: 180.5 s is over it, although the list below prints it
  // as 180, the same as exactly 180 s.
  EXPECT_TRUE(shouldAbandon(180500ms));
  EXPECT_FALSE(shouldAbandon(12s));
}

TEST(AccountTestRulesTest, ServerRecordingsLineListsEveryRecordingWithWholeIdleSeconds) {
  EXPECT_EQ(serverRecordingsList({}), "[]");
  EXPECT_EQ(serverRecordingsList({{"m-1", 180s, false}, {"m-2", 180500ms, true}}),
            "[\"m-1 idle 180\", \"m-2 idle 180\"]");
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
