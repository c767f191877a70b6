#include "recording/piece_file.h"

#include <fcntl.h>
#include <unistd.h>

#include "platform/runtime/file_io.h"

namespace pindrel::recording {

PieceFile::PieceFile(std::filesystem::path file) : path_(std::move(file)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

PieceFile::~PieceFile() { close(); }

bool PieceFile::append(std::int64_t number, std::span<const std::uint8_t> bytes) {
  PieceEntry entry{number, static_cast<std::int64_t>(bytes.size()), std::nullopt};
  bool whole = false;
  if (fd_ >= 0) {
    whole = platform::writeAll(fd_, bytes, end_) == bytes.size();
    if (whole) {
      entry.offset = end_;
      end_ += bytes.size();
    } else {
      // Cut the torn tail off; if even that fails, the next piece overwrites it.
      (void)::ftruncate(fd_, static_cast<off_t>(end_));
    }
  }
  pieces_.push_back(entry);
  return whole;
}

void PieceFile::close() {
  if (fd_ < 0) return;
  // A torn tail that could not be cut at the time goes now.
  (void)::ftruncate(fd_, static_cast<off_t>(end_));
  ::close(fd_);
  fd_ = -1;
}

PieceReader::PieceReader(const std::filesystem::path& file) {
  fd_ = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
}

PieceReader::~PieceReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::vector<std::uint8_t>> PieceReader::read(const PieceEntry& piece) const {
  if (fd_ < 0 || !piece.offset || piece.length < 0) return std::nullopt;
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(piece.length));
  if (!platform::readAllAt(fd_, bytes, *piece.offset)) return std::nullopt;
  return bytes;
}

}  // namespace pindrel::recording
