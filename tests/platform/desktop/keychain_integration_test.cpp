/*
 * Runs one set of expectations against two keychains: the one backed by a Secret Service, started
 * privately for each fixture test, and the one in memory. Items are keyed by service and account
 * together, a second save replaces the first, and a load gives nothing for an absent item or for
 * bytes that are not UTF-8. The last fixture test stops the service to see how failures are
 * returned and logged.
 */
#include "platform/desktop/keychain.h"

#include <gtest/gtest.h>

#include <memory>

#include <mutex>
#include <vector>

#include "platform/runtime/report.h"
#include "support/secret_service.h"
#include "support/temp_home.h"

namespace pindrel::platform {
namespace {

// The order of the members matters: the private service needs the home, and the keychain is made
// once that service exists. They are destroyed in reverse, so the keychain goes first.
class KeychainTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  testing::PrivateSecretService secrets{home};
  const std::unique_ptr<Keychain> made = makeSecretServiceKeychain();
  Keychain& keychain = *made;
};

TEST_F(KeychainTest, SaveReplacesLoadReadsDeleteRemoves) {
  EXPECT_EQ(keychain.load("svc", "meeting-1"), std::nullopt);
  EXPECT_TRUE(keychain.save("svc", "meeting-1", "key-A"));
  EXPECT_TRUE(keychain.save("svc", "meeting-1", "key-B"));
  EXPECT_TRUE(keychain.save("svc", "meeting-2", "key-C"));
  // The same account under another service is a separate item, so this must not touch key-B.
  EXPECT_TRUE(keychain.save("other", "meeting-1", "key-D"));
  EXPECT_EQ(keychain.load("svc", "meeting-1"), "key-B");
  EXPECT_EQ(keychain.load("svc", "meeting-2"), "key-C");
  EXPECT_EQ(keychain.load("other", "meeting-1"), "key-D");
  keychain.remove("svc", "meeting-1");
  EXPECT_EQ(keychain.load("svc", "meeting-1"), std::nullopt);
  EXPECT_EQ(keychain.load("svc", "meeting-2"), "key-C");
  keychain.remove("svc", "never-saved");  // no error, no effect
  EXPECT_EQ(keychain.load("svc", "meeting-2"), "key-C");
}

TEST_F(KeychainTest, OneItemPerServiceAndAccountAfterReplacing) {
  EXPECT_TRUE(keychain.save("svc", "m", "A"));
  EXPECT_TRUE(keychain.save("svc", "m", "B"));
  keychain.remove("svc", "m");
  // Had the first save survived the second, it would show now.
  EXPECT_EQ(keychain.load("svc", "m"), std::nullopt);
}

TEST_F(KeychainTest, BytesThatAreNotUtf8LoadAsNothing) {
  // The length is given because the bytes include a zero, where a plain literal would end. The
  // save succeeds; it is the load that rejects the bytes.
  EXPECT_TRUE(keychain.save("svc", "bad", std::string("\xff\xfe\x00k", 4)));
  EXPECT_EQ(keychain.load("svc", "bad"), std::nullopt);
  EXPECT_TRUE(keychain.save("svc", "good", "clé-🔑"));
  EXPECT_EQ(keychain.load("svc", "good"), "clé-🔑");
}

TEST_F(KeychainTest, WithoutASecretServiceLoadsGiveNothingAndTheLogHearsOnce) {
  // Saved while the service still runs, so the empty load further down comes from the stopped
  // service and not from a missing item.
  EXPECT_TRUE(keychain.save("svc", "m", "key-alpha"));
  std::mutex mutex;
  std::vector<std::string> lines;
  setReportSink([&](std::string line) {
    std::lock_guard lock(mutex);
    lines.push_back(std::move(line));
  });
  secrets.stopKeyring();
  EXPECT_EQ(keychain.load("svc", "m"), std::nullopt);
  EXPECT_FALSE(keychain.save("svc", "m", "key-beta"));  // a save that is lost says so
  keychain.remove("svc", "m");
  EXPECT_EQ(keychain.load("svc", "m"), std::nullopt);
  // The sink holds references to the local mutex and lines, so it must be taken out before they
  // go.
  setReportSink(nullptr);
  // Four calls follow the stop, yet they give one line between them.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("Keychain: the Secret Service cannot be used"), std::string::npos);
  EXPECT_EQ(lines[0].find("key-"), std::string::npos);  // names no key
}

TEST(MemoryKeychainTest, BehavesAsTheRealOne) {
  MemoryKeychain keychain;
  EXPECT_TRUE(keychain.save("svc", "m", "A"));
  EXPECT_TRUE(keychain.save("svc", "m", "B"));
  EXPECT_EQ(keychain.itemCount(), 1u);
  EXPECT_EQ(keychain.load("svc", "m"), "B");
  // 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is not a continuation byte.
  EXPECT_TRUE(keychain.save("svc", "bad", std::string("\xc3\x28", 2)));
  EXPECT_EQ(keychain.load("svc", "bad"), std::nullopt);
  keychain.remove("svc", "m");
  keychain.remove("svc", "m");
  EXPECT_EQ(keychain.load("svc", "m"), std::nullopt);
}

}  // namespace
}  // namespace pindrel::platform
