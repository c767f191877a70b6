/*
 * Runs hostCheckLines against two local service doubles and a fixed third address, and compares
 * the two report lines it returns. Each test first puts the doubles into a state (listening,
 * stopped, failing or holding back the answer), then checks which address becomes current and
 * which addresses are derived from it. The fixture's host table, probe and stored defaults refer
 * to one another, so the order of its members matters.
 */
#include "shell/host_check.h"

#include <gtest/gtest.h>

#include "support/service_double.h"
#include "support/temp_home.h"

namespace pindrel::shell {
namespace {

using namespace std::chrono_literals;
using testing::Fault;
using testing::ServiceCall;
using testing::ServiceDouble;

class HostCheckTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  ServiceDouble first;
  ServiceDouble second;
  const std::string fallback = "https://three.pindrel.example";
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  std::unique_ptr<recording::Log> log = std::make_unique<recording::Log>(
      home.stateHome() / "recorder.log", platform::systemClock(), -1);
  std::unique_ptr<platform::HttpSession> session = platform::makeSession();
  common::PindrelHost host{{first.baseAddress(), second.baseAddress(), fallback}, defaults};
  service::HostProbe probe{host, *session, *log};

  // Members are destroyed in reverse order, so the probe and the host table would go before the
  // session. Ending the session first keeps a late answer from reaching them; a second reset after
  // the last test's own does nothing.
  void TearDown() override { session.reset(); }
};

TEST_F(HostCheckTest, AddressOneAnswering) {
  const auto lines = hostCheckLines(host, probe, defaults, 30s);
  // An assertion, because the lines are indexed next.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "hosttest: primaryUp=true current=" + first.baseAddress());
  EXPECT_EQ(lines[1], "hosttest: old meeting server → " + first.baseAddress() + "; feed " +
                          first.baseAddress() + "/downloads/linux/appcast.xml");
}

TEST_F(HostCheckTest, OnlyAddressTwoAnswering) {
  first.stopListening();
  const auto lines = hostCheckLines(host, probe, defaults, 30s);
  // primaryUp is also true when only address two answers; it turns false once the fallback is all
  // that remains.
  EXPECT_EQ(lines[0], "hosttest: primaryUp=true current=" + second.baseAddress());
  EXPECT_EQ(lines[1], "hosttest: old meeting server → " + second.baseAddress() + "; feed " +
                          second.baseAddress() + "/downloads/linux/appcast.xml");
}

TEST_F(HostCheckTest, NeitherAnsweringAndNothingStored) {
  first.stopListening();
  // This double still accepts connections, but a 503 does not count as being up.
  second.script(ServiceCall::deviceMe, Fault{.status = 503});
  // A stored feed address replaces the one otherwise built from the current host.
  defaults.set("updateFeedURL", "https://feed.example/appcast.xml");
  const auto lines = hostCheckLines(host, probe, defaults, 30s);
  EXPECT_EQ(lines[0], "hosttest: primaryUp=false current=" + fallback);
  EXPECT_EQ(lines[1], "hosttest: old meeting server → " + fallback + "; feed https://feed.example/appcast.xml");
}

TEST_F(HostCheckTest, NoAnswerInTimeLeavesWhatEarlierRunsStored) {
  // Stored before the second table is built; the fixture's own table was made with nothing stored.
  defaults.set("hostUp:" + second.baseAddress(), true);
  common::PindrelHost stored{{first.baseAddress(), second.baseAddress(), fallback}, defaults};
  service::HostProbe slowProbe{stored, *session, *log};
  first.script(ServiceCall::deviceMe, Fault{.hold = true});
  second.script(ServiceCall::deviceMe, Fault{.hold = true});
  // Both answers are held back, so the 50 ms run out and the stored mark for address two decides.
  const auto lines = hostCheckLines(stored, slowProbe, defaults, 50ms);
  EXPECT_EQ(lines[0], "hosttest: primaryUp=true current=" + second.baseAddress());
  // The late answers end (cancelled) before the table they write to goes.
  session.reset();
}

}  // namespace
}  // namespace pindrel::shell
