#pragma once
// Ed25519 signatures of release archives (libsodium), keys and signatures written in base64.
//
// The signature is the plain Ed25519 one over the archive's bytes, as `openssl pkeyutl -sign
// -rawin` makes it with an Ed25519 key; the public key is its 32 raw bytes.
//
// Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pindrel::platform::updates {

// Standard base64 (with padding; white space is ignored); nothing when it is not base64.
std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text);
std::string encodeBase64(const std::vector<unsigned char>& bytes);

// Whether `publicKey` is the base64 of a 32-byte Ed25519 public key.
bool isValidPublicKey(std::string_view publicKey);

// Checks `signature` (base64) of the file's bytes against `publicKey` (base64). Returns the
// reason it does not verify, or nothing when it does.
std::optional<std::string> verifyFileSignature(const std::filesystem::path& file,
                                               std::string_view signature,
                                               std::string_view publicKey);

// For tests and the release tool: a new key pair, and a signature of `bytes` with a 64-byte
// libsodium secret key.
struct KeyPair {
  std::string publicKey;                // base64
  std::vector<unsigned char> secretKey; // libsodium's 64-byte form
};
KeyPair makeKeyPair();
std::string signBytes(std::string_view bytes, const std::vector<unsigned char>& secretKey);

}  // namespace pindrel::platform::updates
