/*
 * Checks and makes detached Ed25519 signatures through libsodium, with base64 text at the edges. A
 * check decodes and measures the key, then the signature, and only then maps the file and hands
 * its bytes to the library. makeKeyPair and signBytes are the other half: what they return is in
 * the form verifyFileSignature reads. The functions keep no state between calls except the
 * one-time start of the library.
 */
#include "platform/updates/signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace pindrel::platform::updates {
namespace {

// Threads that arrive during the first call wait in call_once until it is over. sodium_init gives
// 1 when the library is already running, so only a negative result counts as failure.
void initSodiumOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();  // no randomness: nothing here can work
  });
}

// The file mapped read-only, so that a large archive is checked without a copy on the heap.
class MappedFile {
 public:
  // A failure is left in error_ for the caller to read before using data(). The destructor still
  // runs after an early return and closes the descriptor if it was opened.
  explicit MappedFile(const std::filesystem::path& file) {
    fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      error_ = std::string("cannot open the archive: ") + std::strerror(errno);
      return;
    }
    struct stat info {};
    if (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
      error_ = "the archive is not a regular file";
      return;
    }
    size_ = static_cast<std::size_t>(info.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped without an error, and data()
    // points at empty_ instead of null.
    if (size_ == 0) return;
    void* data = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (data == MAP_FAILED) {
      error_ = std::string("cannot read the archive: ") + std::strerror(errno);
      return;
    }
    data_ = static_cast<const unsigned char*>(data);
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<unsigned char*>(data_), size_);
    if (fd_ >= 0) ::close(fd_);
  }
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  const std::optional<std::string>& error() const { return error_; }
  const unsigned char* data() const { return data_ != nullptr ? data_ : empty_; }
  std::size_t size() const { return size_; }

 private:
  int fd_ = -1;
  const unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
  std::optional<std::string> error_;
  static constexpr unsigned char empty_[1] = {0};
};

}  // namespace

std::optional<std::vector<unsigned char>> decodeBase64(std::string_view text) {
  initSodiumOnce();
  // Four characters carry three bytes, and the extra three cover a last incomplete group. The 44
  // characters of a key get 44 / 4 * 3 + 3 = 36 bytes of room for 32.
  std::vector<unsigned char> bytes(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given `end`, the library stops at the first character it cannot read and may still report
  // success, so the text counts as base64 only if `end` reached its end.
  if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), " \t\r\n", &length,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  bytes.resize(length);
  return bytes;
}

std::string encodeBase64(const std::vector<unsigned char>& bytes) {
  initSodiumOnce();
  // The library's length includes a closing zero: 32 bytes need 45, of which 44 are text. The
  // resize below drops the zero.
  std::string text(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

bool isValidPublicKey(std::string_view publicKey) {
  const auto key = decodeBase64(publicKey);
  return key && key->size() == crypto_sign_PUBLICKEYBYTES;
}

std::optional<std::string> verifyFileSignature(const std::filesystem::path& file,
                                               std::string_view signature,
                                               std::string_view publicKey) {
  initSodiumOnce();
  const auto key = decodeBase64(publicKey);
  // The library takes bare pointers and reads a fixed number of bytes, so both lengths must be
  // checked before the call.
  if (!key || key->size() != crypto_sign_PUBLICKEYBYTES) {
    return "the application's update key is not valid";
  }
  if (signature.empty()) return "the update is not signed";
  const auto signatureBytes = decodeBase64(signature);
  if (!signatureBytes || signatureBytes->size() != crypto_sign_BYTES) {
    return "the update's signature is not valid";
  }
  const MappedFile archive(file);
  if (archive.error()) return archive.error();
  if (crypto_sign_verify_detached(signatureBytes->data(), archive.data(), archive.size(),
                                  key->data()) != 0) {
    return "the update's signature does not match the archive";
  }
  return std::nullopt;
}

KeyPair makeKeyPair() {
  initSodiumOnce();
  std::vector<unsigned char> publicKey(crypto_sign_PUBLICKEYBYTES);
  KeyPair pair;
  pair.secretKey.resize(crypto_sign_SECRETKEYBYTES);
  crypto_sign_keypair(publicKey.data(), pair.secretKey.data());
  pair.publicKey = encodeBase64(publicKey);
  return pair;
}

// `secretKey` must have all 64 bytes, since the library is given no length for it.
std::string signBytes(std::string_view bytes, const std::vector<unsigned char>& secretKey) {
  initSodiumOnce();
  std::vector<unsigned char> signature(crypto_sign_BYTES);
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                       secretKey.data());
  return encodeBase64(signature);
}

}  // namespace pindrel::platform::updates
