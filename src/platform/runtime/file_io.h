#pragma once
// Whole reads and writes on a file descriptor: the one loop over short transfers and
// interruptions that every writer of files uses.
//
// Any thread; each call stands alone.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace pindrel::platform {

// Writes every byte of `bytes` to `fd`, going on after short writes and interruptions; at
// `offset` when given (pwrite, the descriptor's position untouched), else at its position.
// Returns the number of bytes written, which is less than `bytes.size()` only on failure (errno
// then says why).
std::size_t writeAll(int fd, std::span<const std::byte> bytes,
                     std::optional<std::uint64_t> offset = std::nullopt);

inline std::size_t writeAll(int fd, std::string_view text,
                            std::optional<std::uint64_t> offset = std::nullopt) {
  return writeAll(fd, std::as_bytes(std::span(text.data(), text.size())), offset);
}

inline std::size_t writeAll(int fd, std::span<const std::uint8_t> bytes,
                            std::optional<std::uint64_t> offset = std::nullopt) {
  return writeAll(fd, std::as_bytes(bytes), offset);
}

// Fills all of `into` from `fd` at `offset` (pread). Returns whether every byte was read; false
// on an error or when the file ends first.
bool readAllAt(int fd, std::span<std::uint8_t> into, std::uint64_t offset);

}  // namespace pindrel::platform
