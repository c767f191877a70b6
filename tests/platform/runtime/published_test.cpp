/*
 * Checks that observers of a Published value hear later assignments in order, and stop hearing
 * them once their Subscription is cancelled or destroyed.
 */
#include "platform/runtime/published.h"

#include <gtest/gtest.h>

#include <string>

namespace pindrel::platform {
namespace {

TEST(PublishedTest, SubscribersHearLaterValuesUntilTheirHandleGoes) {
  Published<int> phase(1);
  std::string heard;
  auto first = phase.subscribe([&](const int& v) { heard += "a" + std::to_string(v); });
  {
    auto second = phase.subscribe([&](const int& v) { heard += "b" + std::to_string(v); });
    phase = 2;
  }
  phase = 3;
  first.cancel();
  phase = 4;
  EXPECT_EQ(heard, "a2b2a3");
  EXPECT_EQ(phase.get(), 4);
}

TEST(PublishedTest, AnObserverMayEndItsOwnSubscriptionWhileBeingTold) {
  Published<int> value;
  int calls = 0;
  // Declared ahead of the lambda, which captures it by reference and cancels the handle assigned
  // after subscribe returns.
  Subscription sub;
  sub = value.subscribe([&](const int&) {
    ++calls;
    sub.cancel();
  });
  value = 1;
  value = 2;
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace pindrel::platform
