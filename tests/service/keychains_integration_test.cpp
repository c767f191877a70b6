/*
 * Checks that the device-key and recording-key stores, built over one shared Secret Service
 * keychain, don't see or remove one another's entries. The two device stores differ just in the
 * service name they write under, while recording keys are told apart by meeting id.
 */
#include "service/keychains.h"

#include <gtest/gtest.h>

#include <memory>

#include "support/secret_service.h"
#include "support/temp_home.h"

namespace pindrel::service {
namespace {

class KeychainsTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  // Built from home, so home must stay declared above it; the keychain is made after both and goes
  // before them.
  testing::PrivateSecretService secrets{home};
  const std::unique_ptr<platform::Keychain> made = platform::makeSecretServiceKeychain();
  platform::Keychain& keychain = *made;
};

TEST_F(KeychainsTest, TheTestModeDeviceKeyIsItsOwnItem) {
  const DeviceKeychain normal(keychain, false);
  const DeviceKeychain test(keychain, true);
  EXPECT_EQ(normal.service(), "com.morvex.pindrel.recorder.device");
  EXPECT_EQ(test.service(), "com.morvex.pindrel.recorder.device.test");
  EXPECT_TRUE(normal.save("real-key"));
  // The normal key is already saved here, so an empty result shows that the test form doesn't fall
  // back to it.
  EXPECT_EQ(test.load(), std::nullopt);
  EXPECT_TRUE(test.save("test-key"));
  EXPECT_EQ(normal.load(), "real-key");
  EXPECT_EQ(test.load(), "test-key");
  test.remove();
  EXPECT_EQ(normal.load(), "real-key");
  normal.remove();
  EXPECT_EQ(normal.load(), std::nullopt);
}

TEST_F(KeychainsTest, RecordingKeysByMeetingReplaceAndGo) {
  const UploadKeychain keys(keychain);
  EXPECT_TRUE(keys.save("A", "meeting-1"));
  EXPECT_TRUE(keys.save("B", "meeting-1"));
  EXPECT_TRUE(keys.save("C", "meeting-2"));
  // The second save under one meeting id replaces the first.
  EXPECT_EQ(keys.load("meeting-1"), "B");
  keys.remove("meeting-1");
  EXPECT_EQ(keys.load("meeting-1"), std::nullopt);
  EXPECT_EQ(keys.load("meeting-2"), "C");
  EXPECT_EQ(keys.load("never"), std::nullopt);
  // Recording keys have no test form.
  EXPECT_EQ(keychain.load(UploadKeychain::kService, "meeting-2"), "C");
}

}  // namespace
}  // namespace pindrel::service
