#pragma once
// A live file grown piece by piece, and the book of where each piece lies in it.
//
// A piece is appended whole or not at all: a write that fails or stops short is cut back off the
// file, so the file stays a run of whole pieces (a playable fragmented file up to its last
// piece), and the next piece is written where the failed one began. The book records a piece's
// offset only when its bytes were written whole; a replay reads back exactly those.
//
// Not thread-safe: the owner guards it (the recording's piece lock).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace pindrel::recording {

struct PieceEntry {
  std::int64_t number = 0;
  std::int64_t length = 0;
  // Where the piece begins in the file; absent when it never reached the file whole.
  std::optional<std::uint64_t> offset;

  friend bool operator==(const PieceEntry&, const PieceEntry&) = default;
};

class PieceFile {
 public:
  // Creates `file` empty and opens it for writing; isOpen() is false when that failed, and the
  // book then still counts the pieces, without offsets.
  explicit PieceFile(std::filesystem::path file);
  ~PieceFile();
  PieceFile(const PieceFile&) = delete;
  PieceFile& operator=(const PieceFile&) = delete;

  // Appends the piece and records it. Returns whether it reached the file whole.
  bool append(std::int64_t number, std::span<const std::uint8_t> bytes);
  // Closes the handle; later pieces are counted only.
  void close();

  bool isOpen() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<PieceEntry>& pieces() const { return pieces_; }
  // Bytes of whole pieces in the file.
  std::uint64_t size() const { return end_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::uint64_t end_ = 0;
  std::vector<PieceEntry> pieces_;
};

// Reads recorded pieces back from a piece file.
class PieceReader {
 public:
  explicit PieceReader(const std::filesystem::path& file);
  ~PieceReader();
  PieceReader(const PieceReader&) = delete;
  PieceReader& operator=(const PieceReader&) = delete;

  bool isOpen() const { return fd_ >= 0; }
  // The piece's bytes, or nothing when it has no offset or cannot be read whole.
  std::optional<std::vector<std::uint8_t>> read(const PieceEntry& piece) const;

 private:
  int fd_ = -1;
};

}  // namespace pindrel::recording
