/*
 * Builds a version-4 UUID by drawing 16 random bytes, overwriting the six bits the format fixes
 * and writing the bytes out as upper-case hex.
 */
#include "platform/runtime/uuid.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <random>

namespace pindrel::platform {
namespace {

// The kernel's random source; std::random_device (the same source on Linux) if it fails.
void fillRandom(std::array<std::uint8_t, 16>& bytes) {
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // A call may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes on
    // from `filled`; other errors leave it short and lead to the fallback.
    const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) {
      filled += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (filled == bytes.size()) return;
  std::random_device device;
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const unsigned int word = device();
    for (std::size_t j = 0; j < 4; ++j) bytes[i + j] = static_cast<std::uint8_t>(word >> (8 * j));
  }
}

}  // namespace

std::string randomUuid() {
  std::array<std::uint8_t, 16> bytes{};
  fillRandom(bytes);
  // Only the high four bits are replaced: 0xA7 becomes 0x47, so the third group starts with 4.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  // Two bits are fixed and six stay random: 0xFF becomes 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // variant 1
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}

}  // namespace pindrel::platform
