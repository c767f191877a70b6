/*
 * Checks how a host chooses among three built-in addresses: the first one marked as up wins, and
 * the third is the fallback that counts as up whatever is stored. The marks live in the defaults
 * under "hostUp:" plus the address, and recordProbe() writes them and reports when the choice
 * moves. resolve() and address() build on that choice, replacing a built-in server with the
 * current one and leaving other servers in place. A test that records no probe therefore works
 * with the third address.
 */
#include "common/pindrel_host.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pindrel::common {
namespace {

const PindrelHost::Addresses kAll = {"https://one.pindrel.example", "https://two.pindrel.example",
                                     "https://three.pindrel.example"};

class PindrelHostTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Declared after home, whose folder it needs for its path.
  platform::Defaults defaults{home.configHome() / "defaults.json"};
};

TEST_F(PindrelHostTest, FirstLaunchUsesTheFallbackAndAStoredMarkCounts) {
  // A new host is built for each check, so the answer can come only from the stored marks.
  EXPECT_EQ(PindrelHost(kAll, defaults).current(), kAll[2]);
  defaults.set("hostUp:" + kAll[1], true);
  EXPECT_EQ(PindrelHost(kAll, defaults).current(), kAll[1]);
  defaults.set("hostUp:" + kAll[0], true);
  EXPECT_EQ(PindrelHost(kAll, defaults).current(), kAll[0]);
  // A stored "down" for the fallback is overruled: it always counts as up.
  defaults.set("hostUp:" + kAll[0], false);
  defaults.set("hostUp:" + kAll[1], false);
  defaults.set("hostUp:" + kAll[2], false);
  EXPECT_EQ(PindrelHost(kAll, defaults).current(), kAll[2]);
}

TEST_F(PindrelHostTest, ProbeAnswersMoveTheCurrentAddressAndReportOnlyChanges) {
  PindrelHost host(kAll, defaults);
  struct Step {
    int address;
    bool up;
    std::optional<std::string> changedTo;
    std::string current;
  };
  // The rows depend on their order, because one host and one set of marks carry through all of
  // them. changedTo holds the new current address, and is empty when the answer leaves the choice
  // as it was.
  const Step steps[] = {
      {0, false, std::nullopt, kAll[2]},  // first launch offline: nothing changes
      {1, false, std::nullopt, kAll[2]},
      {0, true, kAll[0], kAll[0]},        // address 1 answers
      {1, true, std::nullopt, kAll[0]},   // address 2 up too: still 1
      {0, false, kAll[1], kAll[1]},       // address 1 fails: on to 2
      {1, true, std::nullopt, kAll[1]},   // 2 again: no change
      {0, true, kAll[0], kAll[0]},        // 1 back: back to it
  };
  for (const auto& step : steps) {
    EXPECT_EQ(host.recordProbe(kAll[step.address], step.up), step.changedTo);
    EXPECT_EQ(host.current(), step.current);
    // The mark is stored even when the current address did not move.
    EXPECT_EQ(defaults.boolValue("hostUp:" + kAll[step.address]), step.up);
  }
  // The fallback is never probed and never stored.
  EXPECT_EQ(host.recordProbe(kAll[2], false), std::nullopt);
  EXPECT_FALSE(defaults.contains("hostUp:" + kAll[2]));
}

TEST_F(PindrelHostTest, ResolveTrimsAndReplacesOnlyBuiltInAddresses) {
  PindrelHost host(kAll, defaults);
  // Moves the current address off the fallback, so a replaced address can be told from one that
  // was merely trimmed.
  host.recordProbe(kAll[0], true);
  struct Case {
    std::string server;
    std::string resolved;
  };
  // Slashes are trimmed from both ends before the comparison: "//" + kAll[2] + "//" becomes the
  // third address, which is built in and so turns into the current first one. Slashes inside an
  // address stay, and a string of nothing but slashes ends up empty.
  const Case cases[] = {
      {kAll[1] + "/", kAll[0]},
      {"//" + kAll[2] + "//", kAll[0]},
      {kAll[0], kAll[0]},
      {"http://localhost:3000/", "http://localhost:3000"},
      {"/http://127.0.0.1:9/a/b/", "http://127.0.0.1:9/a/b"},
      {"https://ONE.pindrel.example", "https://ONE.pindrel.example"},  // exact match only
      {"https://one.pindrel.example/api", "https://one.pindrel.example/api"},
      {"///", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host.resolve(c.server), c.resolved) << c.server;
  }
}

TEST_F(PindrelHostTest, AnAddressStaysOnTheServersHost) {
  PindrelHost host(kAll, defaults);
  struct Case {
    std::string server;
    std::string path;
    std::optional<std::string> address;
  };
  const Case cases[] = {
      {kAll[0], "/api/desktop/devices/me", kAll[2] + "/api/desktop/devices/me"},
      {"http://127.0.0.1:4567/", "/meetings/abc", "http://127.0.0.1:4567/meetings/abc"},
      {"https://one.pindrel.example/base", "/meetings/abc",
       "https://one.pindrel.example/base/meetings/abc"},
      // No address on its own: with the path the parser would find a host in it.
      {"htt3://", "/meetings/..%2Fx", std::nullopt},
      {"https:", "//elsewhere.example/x", std::nullopt},
      {"", "/meetings/abc", std::nullopt},
      // A path that would move the port or host.
      {"http://127.0.0.1", ":9/x", std::nullopt},
      {"https://one.pindrel.example", ".evil.example/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.server + " + " + c.path);
    const auto url = host.address(c.server, c.path);
    // Comparing presence first means that c.address holds a value whenever url does.
    ASSERT_EQ(url.has_value(), c.address.has_value());
    if (url) {
      EXPECT_EQ(url->text(), *c.address);
    }
  }
}

TEST_F(PindrelHostTest, HostsLeaveOutAnAddressWithoutAHost) {
  PindrelHost host({"https://one.pindrel.example", "not an address", "https://three.pindrel.example"},
                   defaults);
  EXPECT_EQ(host.hosts(), (std::set<std::string>{"one.pindrel.example", "three.pindrel.example"}));
}

TEST(BuiltInAddressesTest, AreHttpsWithAHostAndNoPath) {
  for (const auto& base : PindrelHost::builtIn()) {
    const auto url = platform::Url::parse(base);
    ASSERT_TRUE(url) << base;
    EXPECT_EQ(url->scheme(), "https");
    EXPECT_EQ(url->path(), "/");
    // A parsed address without a path also reports "/", so the check above would let a trailing
    // slash through; this one looks at the text itself.
    EXPECT_NE(base.back(), '/');
  }
}

}  // namespace
}  // namespace pindrel::common
