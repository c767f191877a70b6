/*
 * Runs HostProbe against two service doubles and checks which address the host then treats as
 * current, what is stored and what is logged. A probe asks both addresses for devices/me, records
 * each as up or down, and the host picks the first one that is up, or the third address when
 * neither is. The log gets a line only when the current address changes. The last test drives the
 * repeated probing with a clock that the test advances by hand.
 */
#include "service/host_probe.h"

#include <condition_variable>
#include <future>

#include "service_fixture.h"

namespace pindrel::service {
namespace {

using testing::Fault;
using testing::ServiceCall;
using testing::ServiceDouble;

class HostProbeTest : public ServiceFixture {
 protected:
  ServiceDouble second;  // address 2; `service` is address 1
  const std::string fallback = "https://three.pindrel.example";
  // Members are initialised in order of declaration, so the second double and the fallback must
  // stand above the host, and the host above the probe that refers to it.
  std::unique_ptr<common::PindrelHost> host = makeHost();
  std::unique_ptr<HostProbe> probe = std::make_unique<HostProbe>(*host, *session, *log);

  // Answers still in flight end (as cancelled) while the table they write to still exists.
  void TearDown() override { session.reset(); }

  // Each host built here uses the same addresses and the same defaults, so a second one shows what
  // a new run would read back.
  std::unique_ptr<common::PindrelHost> makeHost() {
    return std::make_unique<common::PindrelHost>(
        common::PindrelHost::Addresses{service.baseAddress(), second.baseAddress(), fallback}, defaults);
  }

  // Starts one round and waits for its completion callback. The time limit turns a callback that
  // never comes into a test failure instead of a hang.
  void probeAndWait() {
    std::promise<void> done;
    probe->probe([&done] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }

  // Counts address changes in the whole log so far, so tests that probe more than once compare
  // against an earlier count.
  std::size_t addressLines() {
    const std::string text = logText();
    std::size_t count = 0;
    for (std::size_t at = text.find("Pindrel address: "); at != std::string::npos;
         at = text.find("Pindrel address: ", at + 1)) {
      ++count;
    }
    return count;
  }
};

TEST_F(HostProbeTest, FirstLaunchOfflineStoresDownAndLogsNothing) {
  service.stopListening();
  second.stopListening();
  probeAndWait();
  // The third address was already current before the round, so two failed probes change nothing
  // and no line is logged.
  EXPECT_EQ(host->current(), fallback);
  EXPECT_EQ(defaults.boolValue("hostUp:" + service.baseAddress()), false);
  EXPECT_EQ(defaults.boolValue("hostUp:" + second.baseAddress()), false);
  EXPECT_FALSE(defaults.contains("hostUp:" + fallback));
  EXPECT_EQ(addressLines(), 0u);
}

TEST_F(HostProbeTest, ProbesGoWithoutAKeyToBothAddressesAndA401CountsAsUp) {
  probeAndWait();  // the double answers an unkeyed devices/me with 401
  EXPECT_EQ(host->current(), service.baseAddress());
  // The answers come in any order: when 2 answers first, the address moves to 2 and then to 1.
  const std::string text = logText();
  // The text from the last match to the end of the log must be exactly this line, so address 1 has
  // to be the final choice with nothing logged after it.
  EXPECT_EQ(text.substr(text.rfind("Pindrel address: ")), "Pindrel address: " + service.baseAddress() + "\n");
  EXPECT_LE(addressLines(), 2u);
  for (const ServiceDouble* double_ : {&service, &second}) {
    const auto seen = double_->requests(ServiceCall::deviceMe);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("authorization"), std::nullopt);
  }
  // The next run starts from what was stored.
  EXPECT_EQ(makeHost()->current(), service.baseAddress());
}

TEST_F(HostProbeTest, AddressOneDownThenUpAgain) {
  probeAndWait();
  ASSERT_EQ(host->current(), service.baseAddress());
  const std::size_t before = addressLines();
  // Each scripted answer serves one request, after which the double returns to its usual 401. In
  // this round 500 puts address 1 down and 200 keeps address 2 up, so the current address moves
  // once.
  service.script(ServiceCall::deviceMe, Fault{.status = 500});
  second.script(ServiceCall::deviceMe, Fault{.status = 200, .body = "{}"});
  probeAndWait();
  EXPECT_EQ(host->current(), second.baseAddress());
  EXPECT_EQ(addressLines(), before + 1);
  probeAndWait();  // 1 answers 401 again, 2 answers 401: back to 1
  EXPECT_EQ(host->current(), service.baseAddress());
  EXPECT_EQ(addressLines(), before + 2);
  probeAndWait();  // nothing changes: no line
  EXPECT_EQ(addressLines(), before + 2);
}

TEST_F(HostProbeTest, OtherAnswersCountAsDown) {
  // The last fault sends status 200 but breaks off after the headers, so a good status without a
  // complete reply still counts as down.
  for (const Fault& fault : {Fault{.status = 404}, Fault{.status = 302}, Fault{.status = 200, .cutAfterHeaders = true}}) {
    // Marking the address up first means that the stored false must come from this round and not
    // from the previous fault.
    host->recordProbe(service.baseAddress(), true);
    service.script(ServiceCall::deviceMe, fault);
    probeAndWait();
    EXPECT_EQ(defaults.boolValue("hostUp:" + service.baseAddress()), false) << *fault.status;
  }
}

TEST_F(HostProbeTest, ProbingRepeatsEvery1800Seconds) {
  // The first round starts at once, without the clock moving. The next is due after 1800 seconds:
  // at 1799 the count is still 1, and one more second brings the second request.
  auto timer = probe->startProbing(time);
  ASSERT_TRUE(runUntil([&] { return service.count(ServiceCall::deviceMe) == 1; }));
  time.advance(std::chrono::seconds(1799));
  EXPECT_EQ(service.count(ServiceCall::deviceMe), 1);
  time.advance(std::chrono::seconds(1));
  ASSERT_TRUE(runUntil([&] { return service.count(ServiceCall::deviceMe) == 2; }));
  time.advance(std::chrono::seconds(1800));
  ASSERT_TRUE(runUntil([&] { return service.count(ServiceCall::deviceMe) == 3; }));
  timer.reset();
  // The waits above watch only address 1, so the third request to address 2 may still be on its
  // way when the timer is dropped.
  ASSERT_TRUE(runUntil([&] { return second.count(ServiceCall::deviceMe) == 3; }));
}

}  // namespace
}  // namespace pindrel::service
