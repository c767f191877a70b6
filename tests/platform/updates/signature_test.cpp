/*
 * Covers signing and checking an update archive with key pairs made on the spot, and the base64
 * text in which signatures and public keys travel. verifyFileSignature reads the archive from disk
 * and answers std::nullopt when the signature fits, otherwise a reason. The fixture writes the
 * archive before each test, and tests that need other contents overwrite it.
 */
#include "platform/updates/signature.h"

#include <gtest/gtest.h>

#include "support/temp_home.h"

namespace pindrel::platform::updates {
namespace {

class SignatureTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  const KeyPair keys = makeKeyPair();
  const std::filesystem::path archive = home.root() / "update.tar.gz";
  const std::string bytes = std::string(100000, 'x') + "the release";

  void SetUp() override { testing::writeFile(archive, bytes); }
};

TEST_F(SignatureTest, AGoodSignatureVerifies) {
  EXPECT_TRUE(isValidPublicKey(keys.publicKey));
  EXPECT_EQ(verifyFileSignature(archive, signBytes(bytes, keys.secretKey), keys.publicKey), std::nullopt);
}

TEST_F(SignatureTest, EveryWrongSignatureIsRefusedWithItsReason) {
  const std::string good = signBytes(bytes, keys.secretKey);
  const KeyPair other = makeKeyPair();
  struct Case {
    const char* name;
    std::string bytesOnDisk;
    std::string signature;
    std::string publicKey;
    const char* reason;
  };
  std::string tamperedSignature = good;
  // Swaps one base64 letter for another, so the text still decodes and the refusal has to come
  // from the signature check ("does not match"), not from the decoding ("not valid").
  tamperedSignature[3] = tamperedSignature[3] == 'A' ? 'B' : 'A';
  const Case cases[] = {
      {"a tampered archive", bytes + "!", good, keys.publicKey, "does not match"},
      {"a changed byte", "y" + bytes.substr(1), good, keys.publicKey, "does not match"},
      {"another key", bytes, good, other.publicKey, "does not match"},
      {"a tampered signature", bytes, tamperedSignature, keys.publicKey, "does not match"},
      {"no signature", bytes, "", keys.publicKey, "not signed"},
      {"a signature that is not base64", bytes, "%%%", keys.publicKey, "not valid"},
      {"a short signature", bytes, "c2hvcnQ=", keys.publicKey, "not valid"},
      {"no key", bytes, good, "", "key is not valid"},
  };
  for (const Case& c : cases) {
    // Rewritten for each case, because the cases before it may have left changed bytes. One case
    // changes the first byte and another appends after the last, so the signature must cover the
    // file from end to end.
    testing::writeFile(archive, c.bytesOnDisk);
    const auto refused = verifyFileSignature(archive, c.signature, c.publicKey);
    ASSERT_TRUE(refused.has_value()) << c.name;
    EXPECT_NE(refused->find(c.reason), std::string::npos) << c.name << ": " << *refused;
  }
}

TEST_F(SignatureTest, AMissingOrEmptyArchiveIsRefused) {
  EXPECT_TRUE(verifyFileSignature(home.root() / "none", signBytes(bytes, keys.secretKey), keys.publicKey));
  testing::writeFile(archive, "");
  EXPECT_TRUE(verifyFileSignature(archive, signBytes(bytes, keys.secretKey), keys.publicKey));
  // An empty file is not refused for being empty: a signature made over zero bytes fits it. The
  // refusal above comes from the mismatch.
  EXPECT_EQ(verifyFileSignature(archive, signBytes("", keys.secretKey), keys.publicKey), std::nullopt);
}

TEST(Base64, RoundTripsAndRefusesOtherText) {
  const std::vector<unsigned char> bytes = {0, 1, 2, 250, 251, 252, 253};
  EXPECT_EQ(decodeBase64(encodeBase64(bytes)), bytes);
  EXPECT_EQ(decodeBase64("AAEC\n+vv8/Q=="), bytes);  // line breaks as base64 tools write them
  EXPECT_FALSE(decodeBase64("not base64!"));
  // Well-formed base64 is not enough for a key: these are 7 bytes, and an Ed25519 public key has
  // 32.
  EXPECT_FALSE(isValidPublicKey(encodeBase64(bytes)));
}

}  // namespace
}  // namespace pindrel::platform::updates
