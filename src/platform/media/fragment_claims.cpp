#include "platform/media/fragment_claims.h"

#include <algorithm>
#include <array>
#include <bit>
#include <fstream>
#include <string_view>

namespace pindrel::platform {
namespace {

class BoxReader {
 public:
  explicit BoxReader(const std::filesystem::path& file) : in_(file, std::ios::binary) {
    if (in_) {
      in_.seekg(0, std::ios::end);
      size_ = static_cast<std::uint64_t>(in_.tellg());
    }
  }
  bool isOpen() const { return static_cast<bool>(in_); }
  std::uint64_t size() const { return size_; }

  // Big-endian bytes at `offset`; nothing past the end.
  std::optional<std::uint64_t> number(std::uint64_t offset, int bytes) {
    if (offset + static_cast<std::uint64_t>(bytes) > size_) return std::nullopt;
    std::array<unsigned char, 8> buffer{};
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    if (!in_.read(reinterpret_cast<char*>(buffer.data()), bytes)) return std::nullopt;
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i) value = (value << 8) | buffer[static_cast<std::size_t>(i)];
    return value;
  }

 private:
  std::ifstream in_;
  std::uint64_t size_ = 0;
};

constexpr std::uint32_t fourCC(std::string_view name) {
  return (std::uint32_t{static_cast<unsigned char>(name[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(name[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(name[2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(name[3])};
}

// Per-sample fields a run's flags announce: duration, size, flags, composition offset.
constexpr std::uint32_t kPerSampleFields = 0x100 | 0x200 | 0x400 | 0x800;

// Whether the run whose fields (after its box header) begin at `fields` claims more samples than
// the whole file can hold.
bool overclaims(BoxReader& reader, std::uint64_t fields) {
  const auto versionAndFlags = reader.number(fields, 4);
  const auto count = reader.number(fields + 4, 4);
  if (!versionAndFlags || !count) return false;  // cut short: FFmpeg stops there itself
  const auto flags = static_cast<std::uint32_t>(*versionAndFlags & 0xffffff);
  const std::uint64_t bytesPerSample =
      std::max<std::uint64_t>(4 * static_cast<std::uint64_t>(std::popcount(flags & kPerSampleFields)), 1);
  return *count > reader.size() / bytesPerSample;
}

// Walks the boxes in [begin, end); descends into the containers of runs.
std::optional<std::uint64_t> walk(BoxReader& reader, std::uint64_t begin, std::uint64_t end) {
  std::uint64_t at = begin;
  while (at + 8 <= end) {
    const auto size32 = reader.number(at, 4);
    const auto type = reader.number(at + 4, 4);
    if (!size32 || !type) return std::nullopt;
    std::uint64_t header = 8;
    std::uint64_t size = *size32;
    if (size == 1) {
      const auto large = reader.number(at + 8, 8);
      if (!large) return std::nullopt;
      size = *large;
      header = 16;
    } else if (size == 0) {
      size = end - at;  // runs to the end of its container
    }
    if (size < header) return std::nullopt;  // damaged beyond walking; the reader decides
    // A box cut short by the end of the file is walked as far as it goes.
    const std::uint64_t boxEnd = size > end - at ? end : at + size;
    if (*type == fourCC("trun")) {
      if (overclaims(reader, at + header)) return at;
    } else if (*type == fourCC("moof") || *type == fourCC("traf")) {
      if (const auto found = walk(reader, at + header, boxEnd)) return found;
    }
    at = boxEnd;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> overclaimingFragment(const std::filesystem::path& file) {
  BoxReader reader(file);
  if (!reader.isOpen()) return std::nullopt;
  return walk(reader, 0, reader.size());
}

}  // namespace pindrel::platform
