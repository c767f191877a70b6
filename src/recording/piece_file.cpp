#include "recording/piece_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace pindrel::recording {

std::size_t writeFully(int fd, std::span<const std::uint8_t> bytes,
                       std::optional<std::uint64_t> offset) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = offset ? ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                                  static_cast<off_t>(*offset + done))
                       : ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  return done;
}

PieceFile::PieceFile(std::filesystem::path file) : path_(std::move(file)) {
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
}

PieceFile::~PieceFile() { close(); }

bool PieceFile::append(std::int64_t number, std::span<const std::uint8_t> bytes) {
  PieceEntry entry{number, static_cast<std::int64_t>(bytes.size()), std::nullopt};
  bool whole = false;
  if (fd_ >= 0) {
    whole = writeFully(fd_, bytes, end_) == bytes.size();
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
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::pread(fd_, bytes.data() + done, bytes.size() - done,
                        static_cast<off_t>(*piece.offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace pindrel::recording
