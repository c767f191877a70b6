/*
 * Maps piece numbers to file names and back, and keeps an upload's progress in files that are read
 * afresh on each query, with nothing cached in memory. Pieces and the uploaded list go through two
 * shared helpers, one replacing a whole file and one reading it whole, while the target file is
 * left to UploadTarget. The presence of the target file is what pending() looks for when it
 * collects unfinished uploads, so a folder without one is passed over even if it still holds
 * pieces.
 */
#include "service/upload_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/runtime/atomic_file.h"
#include "platform/runtime/json_text.h"
#include "platform/runtime/paths.h"

namespace pindrel::service {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPieceSuffix = ".m4s";
constexpr const char* kTargetFile = "target.json";
constexpr const char* kUploadedFile = "uploaded.json";
// A name with this ending fails the ".m4s" test in pieceNumber(), so a temporary file left behind
// by a killed process is not counted as a piece.
constexpr const char* kTemporarySuffix = ".part";

// Writes `data` to `file` through a temporary file beside it and a rename. Returns the failure's
// description, or nothing.
std::optional<std::string> writeWhole(const fs::path& file, std::span<const std::uint8_t> data) {
  return platform::writeFileAtomically(
      file, std::as_bytes(data),
      {.mode = 0600, .temporarySuffix = std::string(kTemporarySuffix), .durable = false});
}

std::optional<std::string> readWhole(const fs::path& file) {
  // Opening at the end makes tellg() give the file's size.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  std::streamoff size = in.tellg();
  // tellg() reports failure as -1, which the cast below would turn into an enormous length.
  if (size < 0) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.seekg(0);
  // A file that has shrunk since it was measured gives nothing, not a piece padded with zeros. An
  // empty file gives an empty string, which differs from nothing.
  if (!in.read(bytes.data(), size)) return std::nullopt;
  return bytes;
}

}  // namespace

std::string UploadFolder::pieceFileName(std::int64_t number) {
  // The longest 64-bit number takes 20 characters with its sign, so with ".m4s" and the terminator
  // 25 bytes are enough.
  char name[32];
  std::snprintf(name, sizeof name, "%08lld.m4s", static_cast<long long>(number));
  return name;
}

std::optional<std::int64_t> UploadFolder::pieceNumber(std::string_view fileName) {
  if (!fileName.ends_with(kPieceSuffix)) return std::nullopt;
  std::string_view digits = fileName.substr(0, fileName.size() - kPieceSuffix.size());
  if (digits.empty() ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::int64_t number = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // A number too large for 64 bits ends in an error here, and "00000000.m4s" is refused because
  // pieces count from 1.
  if (error != std::errc() || end != digits.data() + digits.size() || number < 1) {
    return std::nullopt;
  }
  return number;
}

void UploadFolder::create() const { fs::create_directories(dir_); }

void UploadFolder::writeTarget(const common::UploadTarget& target) const {
  if (!target.writeFile(dir_ / kTargetFile)) {
    throw fs::filesystem_error("cannot write the upload target", dir_ / kTargetFile,
                               std::make_error_code(std::errc::io_error));
  }
}

std::optional<common::UploadTarget> UploadFolder::readTarget() const {
  return common::UploadTarget::readFile(dir_ / kTargetFile);
}

bool UploadFolder::hasTarget() const {
  // With an error code the check answers false for a missing folder and does not throw. Only
  // presence is tested: a target that readTarget() cannot use still counts.
  std::error_code error;
  return fs::is_regular_file(dir_ / kTargetFile, error);
}

std::optional<std::string> UploadFolder::writePiece(std::int64_t number,
                                                    std::span<const std::uint8_t> data) const {
  return writeWhole(dir_ / pieceFileName(number), data);
}

std::optional<std::string> UploadFolder::readPiece(std::int64_t number) const {
  return readWhole(dir_ / pieceFileName(number));
}

std::set<std::int64_t> UploadFolder::pieceNumbers() const {
  std::set<std::int64_t> numbers;
  std::error_code error;
  // An error part way through ends the loop, and the numbers found so far are returned.
  for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
    if (auto number = pieceNumber(it->path().filename().string())) numbers.insert(*number);
  }
  return numbers;
}

void UploadFolder::writeUploaded(const std::set<std::int64_t>& numbers) const {
  // The set is written as an ascending array, such as [1,2,5].
  std::string text = nlohmann::json(numbers).dump();
  writeWhole(dir_ / kUploadedFile,
             std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::optional<std::set<std::int64_t>> UploadFolder::readUploaded() const {
  auto bytes = readWhole(dir_ / kUploadedFile);
  if (!bytes) return std::nullopt;
  auto json = platform::parseJson(*bytes);
  if (!json.is_array()) return std::nullopt;
  std::set<std::int64_t> numbers;
  for (const auto& item : json) {
    if (!item.is_number_integer()) return std::nullopt;
    // A value above INT64_MAX would turn negative in the conversion below. One bad item voids the
    // whole list, so a damaged file is not half believed.
    if (item.is_number_unsigned() && item.get<std::uint64_t>() > INT64_MAX) return std::nullopt;
    numbers.insert(item.get<std::int64_t>());
  }
  return numbers;
}

void UploadFolder::remove() const {
  std::error_code error;
  fs::remove_all(dir_, error);
}

std::vector<fs::path> UploadFolder::pending(const fs::path& tracksDir) {
  std::vector<fs::path> found;
  std::error_code error;
  for (fs::directory_iterator it(tracksDir, error), end; !error && it != end;
       it.increment(error)) {
    fs::path candidate = it->path() / "upload";
    if (UploadFolder(candidate).hasTarget()) found.push_back(candidate);
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(found.begin(), found.end());
  return found;
}

fs::path UploadFolder::tracksDir() {
  return platform::paths::home() / "Pindrel Recordings" / ".tracks";
}

}  // namespace pindrel::service
