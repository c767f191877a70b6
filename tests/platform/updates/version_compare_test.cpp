#include "platform/updates/version_compare.h"

#include <gtest/gtest.h>

namespace pindrel::platform::updates {
namespace {

struct Case {
  const char* a;
  const char* b;
  int order;  // sign of compareVersions(a, b)
};

TEST(VersionCompare, ReadsVersionsAsPeopleDo) {
  const Case cases[] = {
      {"1.0", "1.0", 0},
      {"1.10", "1.9", 1},          // numbers by value, not as text
      {"1.9.3", "1.10.0", -1},
      {"2", "1.99.99", 1},
      {"1.0.0", "1.0", 0},         // trailing zeros change nothing
      {"1.0.1", "1.0", 1},
      {"1.0", "1.0.1", -1},
      {"1.007", "1.7", 0},         // leading zeros neither
      {"1.0b1", "1.0", -1},        // a pre-release is older than the release
      {"1.0", "1.0b1", 1},
      {"1.0b2", "1.0b1", 1},
      {"1.0b1", "1.0rc1", -1},     // text parts as text
      {"1.0.1", "1.0b1", 1},       // a number beats text in the same place
      {"1.2-3", "1.2.3", 0},       // separators only separate
      {"12345678901234567890.1", "12345678901234567889.9", 1},  // longer than any integer type
      {"", "0", 0},
      {"", "1", -1},
      {"dev", "0.1", -1},
  };
  for (const Case& c : cases) {
    const int order = compareVersions(c.a, c.b);
    EXPECT_EQ((order > 0) - (order < 0), c.order) << c.a << " vs " << c.b;
    const int reverse = compareVersions(c.b, c.a);
    EXPECT_EQ((reverse > 0) - (reverse < 0), -c.order) << c.b << " vs " << c.a;
  }
}

}  // namespace
}  // namespace pindrel::platform::updates
