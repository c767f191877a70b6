/*
 * Runs a table of name and value pairs through isValidHeader and compares the verdicts. A name has
 * to be a non-empty token, so a space, a colon or a non-ASCII byte fails it, while a value may be
 * empty and fails on a control character other than tab.
 */
#include "platform/net/http.h"

#include <gtest/gtest.h>

namespace pindrel::platform {
namespace {

TEST(HttpHeaderTest, OnlyTokenNamesAndValuesWithoutControlCharactersGoIntoARequest) {
  struct Case {
    HttpHeader header;
    bool valid;
  };
  // The NUL entry gives its length, 10, because a std::string built from the bare literal would
  // end at the NUL and hold just "Bearer k".
  const Case cases[] = {
      {{"Authorization", "Bearer abc-123_~+/="}, true},
      {{"Content-Type", "application/json"}, true},
      {{"X-Custom!#$%&'*+-.^_`|~", "v"}, true},
      {{"Accept", ""}, true},
      {{"Accept", "a\tb"}, true},                     // a tab is white space in a value
      {{"Accept", "caf\xC3\xA9"}, true},              // other bytes above 0x7f pass as they are
      {{"Authorization", "Bearer k\r\nX-Admin: 1"}, false},
      {{"Authorization", "Bearer k\n"}, false},
      {{"Authorization", "Bearer k\r"}, false},
      {{"Authorization", std::string("Bearer k\0x", 10)}, false},
      {{"Authorization", "Bearer \x1b[31m"}, false},
      {{"Authorization", "Bearer \x7f"}, false},
      {{"", "v"}, false},
      {{"X Name", "v"}, false},
      {{"X-Name:", "v"}, false},
      {{"X-Name\r\nX-Other", "v"}, false},
      {{"Na\xC3\xA9me", "v"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isValidHeader(c.header), c.valid) << "\"" << c.header.name << "\": \"" << c.header.value << "\"";
  }
}

}  // namespace
}  // namespace pindrel::platform
