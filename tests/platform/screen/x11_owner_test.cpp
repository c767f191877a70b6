// Which process owns a window: its own claim, unless the server knows better for a sandbox.

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/screen/x11/x11_display.h"

namespace pindrel::platform::x11 {
namespace {

// The server's pid wins only if there is a claim and the connection is from another namespace:
// claim 2 with server pid 4711 gives 4711, but claim 100 with 200 from our own namespace stays
// 100.
TEST(OwnerProcessTest, Table) {
  struct Case {
    const char* name;
    std::optional<int> claimed;
    std::optional<int> connection;
    bool connectionSharesOurNamespace;
    std::optional<int> owner;
  };
  const Case cases[] = {
      {"the claim alone", 100, std::nullopt, true, 100},
      {"claim and server agree", 100, 100, true, 100},
      {"a helper process of ours makes the window for another: the claim holds", 100, 200, true,
       100},
      {"a sandbox names its inner pid: the server's pid holds", 2, 4711, false, 4711},
      {"no claim: no owner, whatever the server says", std::nullopt, 4711, false, std::nullopt},
  };
  for (const auto& c : cases) {
    // The predicate ignores the pid it is given and returns the row's answer, so no real process
    // is needed.
    EXPECT_EQ(ownerProcess(c.claimed, c.connection,
                           [&](int) { return c.connectionSharesOurNamespace; }),
              c.owner)
        << c.name;
  }
}

TEST(OwnerProcessTest, OurOwnProcessSharesOurPidNamespace) {
  EXPECT_TRUE(sharesOurPidNamespace(::getpid()));
  // Counting as shared leaves the window's own claim in force.
  EXPECT_TRUE(sharesOurPidNamespace(0x7ffffff0)) << "unreadable counts as shared";
}

}  // namespace
}  // namespace pindrel::platform::x11
