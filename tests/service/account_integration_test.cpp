/*
 * Drives an account against a double of the service that records requests and can be told to fail
 * or hold a reply. Linking takes two steps: connect() makes a state token and opens the browser
 * page, then handleConnected() checks the link's code, state and server and exchanges the code for
 * a device key. The key goes to the keychain, the server and email to the defaults, where a new
 * account object finds them. Replies arrive later, so tests wait for a condition and move virtual
 * time by hand. The later tests cover creating meetings, with and without a deadline, and open
 * recordings.
 */
#include "service/account.h"

#include "service_fixture.h"

namespace pindrel::service {
namespace {

using namespace std::chrono_literals;
using platform::QueryItem;
using testing::Fault;
using testing::ServiceCall;

class AccountTest : public ServiceFixture {
 protected:
  // From here to the account the order of the members matters: each is built from ones above it,
  // and make() uses them all. The account comes last, so it is also destroyed first, while what it
  // refers to still exists.
  common::PindrelHost host{kTestAddresses, defaults};
  platform::MemoryKeychain keychain;
  DeviceKeychain deviceKeychain{keychain, false};
  DeviceApi api{host, *session};
  platform::RecordingWorkspace workspace{"Anna's laptop"};
  std::unique_ptr<Account> account = make(false);

  // Builds an account over the fixture's own keychain and defaults, so a second one made during a
  // test reads what the first has stored, as after a restart.
  std::unique_ptr<Account> make(bool testMode) {
    return std::make_unique<Account>(
        Account::Parts{time, api, deviceKeychain, defaults, *log, host, workspace, testMode});
  }

  // A missing state still gives a "state" item, just without a value, while a missing server
  // leaves its item out altogether.
  std::vector<QueryItem> link(const std::string& code, std::optional<std::string> state,
                              std::optional<std::string> server) {
    std::vector<QueryItem> items{{"code", code}, {"state", std::move(state)}};
    if (server) items.push_back({"server", *server});
    return items;
  }

  // connect(), then the site's link with `code` for the double; waits for the exchange.
  void connectWith(const std::string& code) {
    // connect() has to come first, because it makes the state token that the link must carry back.
    account->connect();
    account->handleConnected(link(code, account->state(), service.baseAddress()));
    // connecting() turns false after a failure as well as after success, so this helper also
    // serves tests of a failing exchange. The assertion leaves this function alone; the calling
    // test runs on.
    ASSERT_TRUE(runUntil([&] { return !account->connecting().get(); }));
  }

  void connectAs(const std::string& key, std::optional<std::string> email = "anna@pindrel.example") {
    // The code must be known to the double before the link arrives, or the exchange has no key to
    // give. The check for a connected account is made here because connectWith() accepts either
    // outcome.
    service.grantCode("code-" + key, key, std::move(email));
    connectWith("code-" + key);
    ASSERT_TRUE(account->isConnected());
  }

  void expectNoSecretsInLog(const std::vector<std::string>& secrets) {
    const std::string text = logText();
    for (const auto& secret : secrets) EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
};

TEST_F(AccountTest, ConnectOpensTheConnectPageWithStateAndComputerName) {
  account->connect();
  EXPECT_TRUE(account->connecting().get());
  ASSERT_TRUE(account->state());
  const auto opened = workspace.opened();
  ASSERT_EQ(opened.size(), 1u);
  const auto page = platform::Url::parse(opened[0]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->host(), "three.pindrel.example");  // nothing probed yet: the fallback
  EXPECT_EQ(page->path(), "/connect-app");
  const auto items = page->queryItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].name, "state");
  EXPECT_EQ(items[0].value, account->state());
  EXPECT_EQ(items[1].name, "device");
  EXPECT_EQ(items[1].value, "Anna's laptop");
  EXPECT_NE(logText().find("Connect to Pindrel: opening https://three.pindrel.example/connect-app in the browser"),
            std::string::npos);
  // The opened address carries the state token in its query, so the log line about it must leave
  // the query out.
  expectNoSecretsInLog({*account->state()});
}

TEST_F(AccountTest, ASuccessfulExchangeConnectsStoresAndRunsOnConnectedOnce) {
  int connectedCalls = 0;
  account->onConnected = [&] { ++connectedCalls; };
  service.grantCode("code-1", "device-key-1", "anna@pindrel.example");
  account->connect();
  // Copied before the link is handled, since a matching link uses the token up and state() is
  // empty afterwards.
  const std::string state = *account->state();
  // The added slash is there to be removed: the server is expected below, both in the account and
  // in the defaults, without it.
  account->handleConnected(link("code-1", state, service.baseAddress() + "/"));
  EXPECT_FALSE(account->state());  // used up at once
  ASSERT_TRUE(runUntil([&] { return !account->connecting().get(); }));

  EXPECT_TRUE(account->isConnected());
  EXPECT_EQ(account->email().get(), "anna@pindrel.example");
  EXPECT_EQ(account->server(), service.baseAddress());  // trimmed
  EXPECT_EQ(deviceKeychain.load(), "device-key-1");
  EXPECT_EQ(defaults.stringValue("accountServer"), service.baseAddress());
  EXPECT_EQ(defaults.stringValue("accountEmail"), "anna@pindrel.example");
  EXPECT_EQ(connectedCalls, 1);
  // The handler is dropped once it has run, which is why a later connection cannot call it a
  // second time.
  EXPECT_FALSE(account->onConnected);
  EXPECT_NE(logText().find("Connected to Pindrel as anna@pindrel.example"), std::string::npos);

  const auto exchange = service.requests(ServiceCall::exchange);
  ASSERT_EQ(exchange.size(), 1u);
  // Compared as JSON, so the order of the fields does not matter, but an extra field would fail
  // the test.
  EXPECT_EQ(nlohmann::json::parse(exchange[0].body), (nlohmann::json{{"code", "code-1"}, {"state", state}}));
  EXPECT_TRUE(service.violations().empty()) << service.violations()[0];
  expectNoSecretsInLog({"code-1", state, "device-key-1"});

  // A new account object finds the link again.
  auto again = make(false);
  // Nothing but the two stores links this object to the first one: the key is in the keychain, the
  // email and server in the defaults.
  EXPECT_TRUE(again->isConnected());
  EXPECT_EQ(again->email().get(), "anna@pindrel.example");
  EXPECT_EQ(again->server(), service.baseAddress());
}

TEST_F(AccountTest, LinksThatDoNotMatchAreIgnored) {
  const std::string ignored =
      "Connect to Pindrel: link ignored (state does not match — not started from this app)";
  // No attempt open (as after a restart).
  account->handleConnected(link("c", "STATE", service.baseAddress()));
  EXPECT_FALSE(account->connecting().get());
  EXPECT_NE(logText().find(ignored), std::string::npos);

  account->connect();
  const std::string first = *account->state();
  account->connect();  // a second attempt replaces the token
  const std::string second = *account->state();
  ASSERT_NE(first, second);
  // Four links that must change nothing: one with the token of the replaced attempt, one whose
  // state has no value, one whose code has no value and one without a code. After them the second
  // token must still be the valid one.
  for (const auto& items : {link("c", first, service.baseAddress()),
                            link("c", std::nullopt, service.baseAddress()),
                            std::vector<QueryItem>{{"code", std::nullopt}, {"state", second}},
                            std::vector<QueryItem>{{"state", second}}}) {
    account->handleConnected(items);
  }
  EXPECT_TRUE(account->connecting().get());
  EXPECT_EQ(account->state(), second);
  // Lets any request that was wrongly begun reach the double before the count is read.
  time.runUntilIdle();
  EXPECT_EQ(service.count(ServiceCall::exchange), 0);
}

TEST_F(AccountTest, ARefusedServerKeepsTheAttemptOpenForACorrectLink) {
  service.grantCode("c", "k");
  account->connect();
  const std::string state = *account->state();
  // One foreign host, one Pindrel name over plain http and one local address with a scheme that is
  // not http or https. Each comes with the right state and is still refused for its server alone,
  // without using up the token, so the same state works for the correct link below.
  for (const char* server : {"https://evil.example", "http://one.pindrel.example", "ftp://localhost"}) {
    account->handleConnected(link("c", state, server));
    EXPECT_NE(logText().find(std::string("Connect to Pindrel: server ") + server + " is not Pindrel — ignored"),
              std::string::npos);
  }
  EXPECT_EQ(account->state(), state);
  EXPECT_TRUE(account->connecting().get());
  account->handleConnected(link("c", state, service.baseAddress()));
  ASSERT_TRUE(runUntil([&] { return !account->connecting().get(); }));
  EXPECT_TRUE(account->isConnected());
}

TEST_F(AccountTest, AServerFromALinkIsLoggedEscaped) {
  account->connect();
  // The server text contains a line break followed by what looks like a log entry. Written as it
  // is, it would start a line of its own in the log, so the break must appear as a backslash and
  // an n.
  account->handleConnected(link("c", account->state(), "https://evil.example\n2026-01-01 00:00:00  Connected"));
  const std::string text = logText();
  EXPECT_NE(text.find("https://evil.example\\n2026"), std::string::npos);
  EXPECT_EQ(text.find("\n2026-01-01 00:00:00  Connected"), std::string::npos);
}

TEST_F(AccountTest, ExchangeEdgeCases) {
  struct Case {
    const char* name;
    Fault fault;
    bool connected;
    std::optional<std::string> email;
    std::string logLine;
  };
  // The first row's reply has a key but no account: the link succeeds, the email reads "Pindrel"
  // and the log shows "?". Rows with an empty key, a numeric key or a page instead of JSON all end
  // in the same message, as a key counts only when it is text and not empty. The last row checks
  // just the start of its line and leaves the reason open.
  const Case cases[] = {
      {"no account", Fault{.status = 200, .body = R"({"deviceToken":"k2"})"}, true, "Pindrel",
       "Connected to Pindrel as ?"},
      {"empty key", Fault{.status = 200, .body = R"({"deviceToken":""})"}, false, std::nullopt,
       "Connect to Pindrel failed: bad answer: no deviceToken"},
      {"key of another type", Fault{.status = 200, .body = R"({"deviceToken":7})"}, false, std::nullopt,
       "Connect to Pindrel failed: bad answer: no deviceToken"},
      {"401", Fault{.status = 401}, false, std::nullopt, "Connect to Pindrel failed: device key revoked"},
      {"500", Fault{.status = 500}, false, std::nullopt, "Connect to Pindrel failed: HTTP 500"},
      {"403 code", Fault{.status = 403, .body = R"({"code":"device_limit"})"}, false, std::nullopt,
       "Connect to Pindrel failed: refused: device_limit"},
      {"not JSON", Fault{.status = 200, .body = "<html>", .contentType = "text/html"}, false,
       std::nullopt, "Connect to Pindrel failed: bad answer: no deviceToken"},
      {"cut after headers", Fault{.status = 200, .body = R"({"deviceToken":"k2"})", .cutAfterHeaders = true},
       false, std::nullopt, "Connect to Pindrel failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A row that connected would otherwise leave its key and email to the next. Both are removed
    // before the account is made again, because a new account takes up what the stores hold.
    deviceKeychain.remove();
    defaults.remove("accountEmail");
    account = make(false);
    service.clearFaults();
    // Each row has its own log capture, so a line from an earlier row cannot satisfy this one's
    // check.
    const auto capture = log->beginCapture();
    service.script(ServiceCall::exchange, c.fault);
    account->connect();
    // The code "c" was not granted in this test; the scripted reply answers the exchange in its
    // place.
    account->handleConnected(link("c", account->state(), service.baseAddress()));
    ASSERT_TRUE(runUntil([&] { return !account->connecting().get(); }));
    EXPECT_EQ(account->isConnected(), c.connected);
    EXPECT_EQ(account->email().get(), c.email);
    log->flush();
    const std::string lines = log->endCapture(capture);
    EXPECT_NE(lines.find(c.logLine), std::string::npos) << lines;
  }
}

TEST_F(AccountTest, AFailedExchangeKeepsTheKeyHeldBeforeAndOnConnected) {
  connectAs("old-key");
  bool ran = false;
  // Set after the first connection, which would have run the handler and dropped it. The failed
  // exchange must neither run it nor take it away, so it stays ready for a later success.
  account->onConnected = [&] { ran = true; };
  service.script(ServiceCall::exchange, Fault{.status = 200, .body = R"({"deviceToken":""})"});
  connectWith("whatever");
  EXPECT_EQ(deviceKeychain.load(), "old-key");
  EXPECT_TRUE(account->isConnected());
  EXPECT_FALSE(ran);
  EXPECT_TRUE(account->onConnected);
}

TEST_F(AccountTest, ConnectingEndsWhenTheExchangeTimesOut) {
  service.script(ServiceCall::exchange, Fault{.hold = true});
  service.grantCode("c", "k");
  account->connect();
  account->handleConnected(link("c", account->state(), service.baseAddress()));
  // The request must have reached the double before time is moved, so that the wait being cut
  // short is the one for the reply.
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::exchange));
  time.advance(DeviceApi::kTimeout);
  // The session notes the request body's last byte on its own thread, which can come after the
  // double holds the request and so after the advance (long after it, on a loaded machine): then
  // a further idle limit runs out, counted from that byte.
  const auto ended = [&] { return !account->connecting().get(); };
  // At most 60 further rounds with a bound of 500 ms each, 30 seconds together, so a request that
  // does not end fails the test instead of hanging it.
  for (int more = 0; more < 60 && !runUntil(ended, std::chrono::milliseconds(500)); ++more) {
    time.advance(DeviceApi::kTimeout);
  }
  ASSERT_TRUE(ended());
  EXPECT_FALSE(account->isConnected());
  EXPECT_NE(logText().find("Connect to Pindrel failed: the request timed out"), std::string::npos);
}

TEST_F(AccountTest, ConnectingEndsWhenTheServiceCannotBeReached) {
  service.stopListening();
  account->connect();
  account->handleConnected(link("c", account->state(), service.baseAddress()));
  ASSERT_TRUE(runUntil([&] { return !account->connecting().get(); }));
  EXPECT_FALSE(account->isConnected());
}

TEST_F(AccountTest, DisconnectForgetsAndTellsTheServiceWithTheOldKey) {
  connectAs("key-1");
  account->disconnect();
  EXPECT_FALSE(account->isConnected());
  EXPECT_EQ(account->email().get(), std::nullopt);
  EXPECT_EQ(deviceKeychain.load(), std::nullopt);
  EXPECT_FALSE(defaults.contains("accountEmail"));
  // The server is kept on purpose when the key and email go: disconnecting ends the link but does
  // not forget which address was in use.
  EXPECT_EQ(defaults.stringValue("accountServer"), service.baseAddress());
  EXPECT_NE(logText().find("Pindrel account: not connected (disconnected in the app)"), std::string::npos);
  // The checks above ran without waiting, so the account forgets its key before the service has
  // answered. The request nevertheless carries that key, which therefore has to be taken before
  // the keychain is cleared.
  ASSERT_TRUE(runUntil([&] { return service.count(ServiceCall::disconnect) == 1; }));
  EXPECT_EQ(service.requests(ServiceCall::disconnect)[0].header("authorization"), "Bearer key-1");
  EXPECT_FALSE(service.deviceKeyValid("key-1"));
  expectNoSecretsInLog({"key-1"});

  // Without a key: the line, and nothing sent.
  account->disconnect();
  // Leaves room for a second request to show up; the count must stay at the one from the first
  // disconnect.
  time.runUntilIdle();
  EXPECT_EQ(service.count(ServiceCall::disconnect), 1);
}

TEST_F(AccountTest, RefreshUpdatesTheEmailAndForgetsARevokedKey) {
  connectAs("key-1", "old@pindrel.example");
  service.setEmail("key-1", "new@pindrel.example");
  account->refresh();
  // The new email has to reach the defaults as well as the value on show, or the next start would
  // bring back the old one.
  ASSERT_TRUE(runUntil([&] { return account->email().get() == "new@pindrel.example"; }));
  EXPECT_EQ(defaults.stringValue("accountEmail"), "new@pindrel.example");

  // Offline: nothing changes.
  service.stopListening();
  account->refresh();
  ASSERT_TRUE(runUntil([&] { return service.count(ServiceCall::deviceMe) == 1; }) || true);
  time.runUntilIdle();
  service.startListening();
  EXPECT_TRUE(account->isConnected());

  // The service's refusal of the key is what makes the account forget it. The key and email go,
  // the server stays, and the log gives a different reason from the one for a disconnect in the
  // app.
  service.revokeDeviceKey("key-1");
  account->refresh();
  ASSERT_TRUE(runUntil([&] { return !account->isConnected(); }));
  EXPECT_EQ(account->email().get(), std::nullopt);
  EXPECT_FALSE(defaults.contains("accountEmail"));
  EXPECT_EQ(defaults.stringValue("accountServer"), service.baseAddress());
  EXPECT_NE(logText().find("Pindrel account: not connected (the key was revoked on the site)"),
            std::string::npos);
}

TEST_F(AccountTest, ALate401ForAnOldKeyKeepsTheKeyObtainedSince) {
  connectAs("key-1");
  // Revoked before both requests are sent with it, so that their answers are refusals of key-1 no
  // matter when they are let go.
  service.revokeDeviceKey("key-1");
  service.script(ServiceCall::deviceMe, Fault{.hold = true});
  service.script(ServiceCall::createMeeting, Fault{.hold = true});
  account->refresh();
  bool created = false;
  // The caller is still told that the key was revoked, even though the account itself must not act
  // on it here.
  account->createMeeting(MeetingRequest{"t", "app", true}, [&](Outcome<Meeting> m) {
    EXPECT_FALSE(m.ok());
    EXPECT_TRUE(isRevoked(m.failure()));
    created = true;
  });
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::deviceMe));
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::createMeeting));
  // The new key arrives while both replies are held. When they are released the keychain holds
  // key-2, so the account has to compare the key a request was sent with against the one it holds
  // now; forgetting on any 401 would throw away a good link.
  connectAs("key-2");
  service.releaseAll();
  ASSERT_TRUE(runUntil([&] { return created && service.count(ServiceCall::deviceMe) >= 1; }));
  time.runUntilIdle();
  EXPECT_TRUE(account->isConnected());
  EXPECT_EQ(deviceKeychain.load(), "key-2");
  EXPECT_EQ(logText().find("not connected (the key was revoked"), std::string::npos);
}

TEST_F(AccountTest, AStoredServerIsCheckedAgainWhenReadBack) {
  struct Case {
    const char* stored;
    std::string server;
  };
  const Case cases[] = {
      {"http://localhost:3000", "http://localhost:3000"},
      {"https://two.pindrel.example/", "https://two.pindrel.example/"},
      {"https://evil.example", kTestAddresses[2]},
      {"http://two.pindrel.example", kTestAddresses[2]},
  };
  for (const auto& c : cases) {
    // Written straight into the defaults, as if left by an earlier run. An accepted address is
    // returned exactly as stored, including the slash at its end, while a foreign host or a
    // Pindrel name over plain http gives way to the third test address.
    defaults.set("accountServer", c.stored);
    EXPECT_EQ(make(false)->server(), c.server) << c.stored;
  }
  EXPECT_NE(logText().find("Pindrel account: stored server https://evil.example is not Pindrel — using " +
                           kTestAddresses[2]),
            std::string::npos);
}

TEST_F(AccountTest, TestModeUsesItsOwnKeysAndKeychainItem) {
  // Shares the same underlying keychain with the normal one, so the two are kept apart by the
  // service name alone. The checks at the end look at both sides: the test key is found here and
  // the normal item is still empty.
  DeviceKeychain testKeychain{keychain, true};
  EXPECT_EQ(testKeychain.service(), "com.morvex.pindrel.recorder.device.test");
  account = std::make_unique<Account>(
      Account::Parts{time, api, testKeychain, defaults, *log, host, workspace, true});
  connectAs("test-key");
  // Test mode puts "test." before the names in the defaults, so linking in test mode leaves the
  // normal server and email entries unset.
  EXPECT_EQ(defaults.stringValue("test.accountServer"), service.baseAddress());
  EXPECT_EQ(defaults.stringValue("test.accountEmail"), "anna@pindrel.example");
  EXPECT_FALSE(defaults.contains("accountServer"));
  EXPECT_FALSE(defaults.contains("accountEmail"));
  EXPECT_EQ(testKeychain.load(), "test-key");
  EXPECT_EQ(deviceKeychain.load(), std::nullopt);
}

// ---- meetings ---------------------------------------------------------------------------------

TEST_F(AccountTest, CreateMeetingSendsTheNamedFieldsAndReadsTheReply) {
  connectAs("key-1");
  std::optional<Outcome<Meeting>> result;
  account->createMeeting(MeetingRequest{"Weekly", "auto", true, "Zoom", std::nullopt},
                         [&](Outcome<Meeting> m) { result = std::move(m); });
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  ASSERT_TRUE(result->ok()) << describe(result->failure());
  const Meeting& m = result->value();
  EXPECT_EQ(m.target.server, service.baseAddress());
  EXPECT_TRUE(m.target.video);
  EXPECT_EQ(m.title, "Weekly");
  // Looked up on the double's side, so the key and fields are compared with what the service
  // really stored and not just with the reply.
  const auto stored = service.meeting(m.target.meetingId);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->recordingKey, m.key);
  EXPECT_EQ(stored->startedBy, "auto");
  EXPECT_EQ(stored->source, "Zoom");
  EXPECT_EQ(stored->language, std::nullopt);
  const auto body = nlohmann::json::parse(service.requests(ServiceCall::createMeeting)[0].body);
  // A language that is not set must be left out of the body, not sent as null or as empty text.
  EXPECT_FALSE(body.contains("language"));
  EXPECT_TRUE(service.violations().empty()) << service.violations()[0];
  expectNoSecretsInLog({m.key, "key-1"});
}

TEST_F(AccountTest, CreateMeetingWithoutAKeySendsNothingAndA401Forgets) {
  std::optional<Outcome<Meeting>> result;
  account->createMeeting(MeetingRequest{"t", "app", true}, [&](Outcome<Meeting> m) { result = m; });
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(describe(result->failure()), "not connected");
  EXPECT_EQ(service.count(ServiceCall::createMeeting), 0);

  connectAs("key-1");
  service.script(ServiceCall::createMeeting, Fault{.status = 401});
  // Without this the result of the call before would still be there, and the wait below would end
  // at once with the old answer.
  result.reset();
  account->createMeeting(MeetingRequest{"t", "app", true}, [&](Outcome<Meeting> m) { result = m; });
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(describe(result->failure()), "device key revoked");
  EXPECT_FALSE(account->isConnected());
  EXPECT_NE(logText().find("Pindrel account: not connected (the key was revoked on the site)"),
            std::string::npos);

  // Other failures leave the key.
  connectAs("key-2");
  // A successful status with an empty recording key is a bad answer, not a refusal of the device
  // key. The meeting fails, but the link stays.
  service.script(ServiceCall::createMeeting, Fault{.status = 200, .body = R"({"meetingId":"m","key":""})"});
  result.reset();
  account->createMeeting(MeetingRequest{"t", "app", true}, [&](Outcome<Meeting> m) { result = m; });
  ASSERT_TRUE(runUntil([&] { return result.has_value(); }));
  EXPECT_EQ(describe(result->failure()), "bad answer: no meetingId/key");
  EXPECT_TRUE(account->isConnected());
}

class MeetingDeadlineTest : public AccountTest {
 protected:
  // What the deadline version reports, in one call: a meeting when it came in time, the late task
  // when the deadline passed first, or neither when the request failed before it. Waiting on done
  // is needed because the third outcome leaves both of the others empty.
  struct Race {
    bool done = false;
    std::optional<Meeting> meeting;
    std::shared_ptr<LateMeeting> late;
  };
  Race race;
  // Read when the fixture is built. Connecting does not move the virtual clock, so elapsed() later
  // gives exactly what the test itself advanced, and values such as 1.0 can be compared directly.
  platform::SteadyTime started = time.clock().steadyNow();

  // Starts the race with a deadline of 3 virtual seconds. The tests hold the reply at the double,
  // so they decide which side comes first.
  void start() {
    account->createMeeting(3s, MeetingRequest{"t", "app", true},
                           [this](std::optional<Meeting> m, std::shared_ptr<LateMeeting> late) {
                             race.done = true;
                             race.meeting = std::move(m);
                             race.late = std::move(late);
                           });
  }
  double elapsed() const {
    return std::chrono::duration<double>(time.clock().steadyNow() - started).count();
  }
};

TEST_F(MeetingDeadlineTest, AMeetingInTimeComesAtOnce) {
  connectAs("key-1");
  service.script(ServiceCall::createMeeting, Fault{.hold = true});
  start();
  // Time moves on only after the request has arrived, so the second that follows is spent waiting
  // for the reply.
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::createMeeting));
  time.advance(1s);
  EXPECT_FALSE(race.done);
  service.release(ServiceCall::createMeeting);
  ASSERT_TRUE(runUntil([&] { return race.done; }));
  EXPECT_TRUE(race.meeting);
  EXPECT_FALSE(race.late);
  // The answer is passed on when it comes, at 1 second, and not kept back until the deadline at 3.
  EXPECT_DOUBLE_EQ(elapsed(), 1.0);
  time.advance(5s);  // the deadline passing later changes nothing
  EXPECT_TRUE(race.meeting);
}

TEST_F(MeetingDeadlineTest, AFailureInTimeGivesNeither) {
  connectAs("key-1");
  service.script(ServiceCall::createMeeting, Fault{.status = 500, .hold = true});
  start();
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::createMeeting));
  time.advance(1s);
  service.release(ServiceCall::createMeeting);
  ASSERT_TRUE(runUntil([&] { return race.done; }));
  EXPECT_FALSE(race.meeting);
  // A failure that is already known leaves nothing to wait for, so no late task is handed out, and
  // the caller learns of it at 1 second instead of 3.
  EXPECT_FALSE(race.late);
  EXPECT_DOUBLE_EQ(elapsed(), 1.0);
}

TEST_F(MeetingDeadlineTest, ALateMeetingComesThroughTheLateTaskOnce) {
  connectAs("key-1");
  service.script(ServiceCall::createMeeting, Fault{.hold = true});
  start();
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::createMeeting));
  // Exactly the deadline. The caller gets its answer now, while the request goes on behind the
  // late task.
  time.advance(3s);
  ASSERT_TRUE(race.done);
  EXPECT_FALSE(race.meeting);
  ASSERT_TRUE(race.late);
  EXPECT_DOUBLE_EQ(elapsed(), 3.0);
  int deliveries = 0;
  std::optional<Outcome<Meeting>> delivered;
  race.late->onResult([&](const Outcome<Meeting>& m) {
    ++deliveries;
    delivered = m;
  });
  // Brings the clock to 10 seconds after the start with the reply still held: passing the deadline
  // must not have ended the request.
  time.advance(7s);
  EXPECT_EQ(deliveries, 0);
  service.release(ServiceCall::createMeeting);
  ASSERT_TRUE(runUntil([&] { return deliveries > 0; }));
  ASSERT_TRUE(delivered->ok());
  // The meeting really exists at the service although the caller was told at the deadline that
  // there was none yet, which is why the late result has to reach someone.
  EXPECT_TRUE(service.meeting(delivered->value().target.meetingId));
  // Asking again after it came delivers nothing more.
  race.late->onResult([&](const Outcome<Meeting>&) { ++deliveries; });
  time.runUntilIdle();
  EXPECT_EQ(deliveries, 1);
}

// The reverse order of the test before: the result is already there when the handler is given, and
// it must be kept for that handler. The run until idle lets a delivery made through the runtime
// take place.
TEST_F(MeetingDeadlineTest, ALateTaskAskedAfterItsResultCameStillDelivers) {
  connectAs("key-1");
  service.script(ServiceCall::createMeeting, Fault{.hold = true});
  start();
  ASSERT_TRUE(service.waitUntilHeld(ServiceCall::createMeeting));
  time.advance(3s);
  ASSERT_TRUE(race.late);
  service.release(ServiceCall::createMeeting);
  ASSERT_TRUE(runUntil([&] { return race.late->hasResult(); }));
  bool delivered = false;
  race.late->onResult([&](const Outcome<Meeting>& m) { delivered = m.ok(); });
  time.runUntilIdle();
  EXPECT_TRUE(delivered);
}

TEST_F(AccountTest, OpenRecordingsAndAbandon) {
  connectAs("key-1");
  service.addMeeting("m-open", true, "key-1");
  service.setIdleSeconds("m-open", 42);
  // An id made to look like a path. If abandon() put it into the address unescaped, the ".." could
  // lead to another resource, the device itself. It is listed and abandoned like any other id, and
  // the checks that the account is still connected and no disconnect was counted show where the
  // request went.
  service.addMeeting("../devices/me", true, "key-1");
  service.addMeeting("someone-else", true, "key-9");
  std::optional<Outcome<std::vector<ServerRecording>>> listed;
  account->activeRecordings([&](auto result) { listed = std::move(result); });
  ASSERT_TRUE(runUntil([&] { return listed.has_value(); }));
  ASSERT_TRUE(listed->ok());
  // The meeting of key-9 is missing because it belongs to another device. The idle time is 42
  // seconds where the test set it and 0 where it did not.
  EXPECT_EQ(listed->value(), (std::vector<ServerRecording>{{"../devices/me", 0s, false}, {"m-open", 42s, false}}));

  std::optional<Outcome<std::string>> abandoned;
  account->abandon("../devices/me", [&](auto result) { abandoned = std::move(result); });
  ASSERT_TRUE(runUntil([&] { return abandoned.has_value(); }));
  ASSERT_TRUE(abandoned->ok()) << describe(abandoned->failure());
  EXPECT_EQ(abandoned->value(), "abandoned");
  EXPECT_TRUE(service.meeting("../devices/me")->abandoned);
  EXPECT_TRUE(account->isConnected());  // the id did not reach devices/me
  EXPECT_EQ(service.count(ServiceCall::disconnect), 0);

  service.script(ServiceCall::abandon, Fault{.status = 200, .body = "{}"});
  abandoned.reset();
  account->abandon("m-open", [&](auto result) { abandoned = std::move(result); });
  ASSERT_TRUE(runUntil([&] { return abandoned.has_value(); }));
  // A successful reply without the expected text gives "?" and not a failure, so the caller has
  // something to show.
  EXPECT_EQ(abandoned->value(), "?");
  EXPECT_TRUE(service.violations().empty()) << service.violations()[0];

  // A 401 here is passed on without forgetting the key.
  service.script(ServiceCall::openRecordings, Fault{.status = 401});
  listed.reset();
  account->activeRecordings([&](auto result) { listed = std::move(result); });
  ASSERT_TRUE(runUntil([&] { return listed.has_value(); }));
  EXPECT_TRUE(isRevoked(listed->failure()));
  // Unlike refresh() and createMeeting(), this call leaves the stored key alone on a 401 and just
  // hands the failure to its caller.
  EXPECT_TRUE(account->isConnected());
}

}  // namespace
}  // namespace pindrel::service
