#pragma once
// The upload folder: "upload" inside a recording's folder. It holds "target.json" (where the
// recording goes; while it exists the folder is an unfinished upload), one file per piece named
// by its number ("00000001.m4s"), and "uploaded.json" (the numbers the service holds). It is what
// lets an upload outlive the process.
//
// Files are written whole through a temporary file and a rename, so that a process killed in the
// middle leaves the old file or the new one, never a torn piece that would be sent as it is.
// Piece files are only ever named from a piece number, never from outside text.
//
// Value type; its operations work on the caller's thread and may run on any thread. One writer
// per file: the recording side writes pieces, the upload loop writes "uploaded.json".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/upload_target.h"

namespace pindrel::service {

class UploadFolder {
 public:
  explicit UploadFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}

  const std::filesystem::path& dir() const { return dir_; }
  // The recording's folder, which holds this one.
  std::filesystem::path recordingDir() const { return dir_.parent_path(); }

  // "%08d.m4s": at least eight digits, more written in full. `number` is from 1.
  static std::string pieceFileName(std::int64_t number);
  // The piece number a file name stands for: digits only before ".m4s", at least 1.
  static std::optional<std::int64_t> pieceNumber(std::string_view fileName);

  // Creates the folder and any missing folders above it. Throws std::filesystem::filesystem_error.
  void create() const;
  // Replaces "target.json". Throws std::filesystem::filesystem_error.
  void writeTarget(const common::UploadTarget& target) const;
  // Nothing when the file is missing, unreadable or not a valid target.
  std::optional<common::UploadTarget> readTarget() const;
  bool hasTarget() const;

  // Replaces the piece's file; returns the failure's description, or nothing when it was saved.
  std::optional<std::string> writePiece(std::int64_t number, std::span<const std::uint8_t> data) const;
  // The piece's bytes, or nothing when its file cannot be read.
  std::optional<std::string> readPiece(std::int64_t number) const;
  // The piece numbers of the folder's files; empty when there is none or it is unreadable.
  std::set<std::int64_t> pieceNumbers() const;

  // Replaces "uploaded.json"; a failure is ignored.
  void writeUploaded(const std::set<std::int64_t>& numbers) const;
  // Nothing when the file is missing or not a JSON array of integers.
  std::optional<std::set<std::int64_t>> readUploaded() const;

  // Deletes the folder with everything in it; a failure is ignored.
  void remove() const;

  // The upload folders under `tracksDir` (one per recording folder) that still hold a
  // "target.json", sorted by name. Empty when `tracksDir` cannot be read.
  static std::vector<std::filesystem::path> pending(const std::filesystem::path& tracksDir);
  // The folder that holds every recording's folder: ".tracks" in "Pindrel Recordings" in the
  // home folder.
  static std::filesystem::path tracksDir();

 private:
  std::filesystem::path dir_;
};

}  // namespace pindrel::service
