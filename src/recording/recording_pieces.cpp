#include "recording/recording_pieces.h"

namespace pindrel::recording {

UploadStream chooseUploadStream(bool targetTakesVideo, bool hasSpare, bool mainReleased) {
  if (mainReleased) return hasSpare ? UploadStream::spare : UploadStream::none;
  if (!targetTakesVideo && hasSpare) return UploadStream::spare;
  return UploadStream::main;
}

RecordingPieces::RecordingPieces(std::filesystem::path liveFile,
                                 std::optional<std::filesystem::path> spareFile,
                                 std::shared_ptr<UploadLink> upload)
    : main_(std::move(liveFile)), upload_(std::move(upload)) {
  if (spareFile) spare_.emplace(std::move(*spareFile));
}

void RecordingPieces::gotSegment(std::int64_t number, std::span<const std::uint8_t> bytes) {
  got(main_, false, number, bytes);
}

void RecordingPieces::gotAudioSegment(std::int64_t number, std::span<const std::uint8_t> bytes) {
  if (!spare_) return;
  got(*spare_, true, number, bytes);
}

void RecordingPieces::got(PieceFile& file, bool fromSpare, std::int64_t number,
                          std::span<const std::uint8_t> bytes) {
  std::shared_ptr<UploadLink> upload;
  {
    std::lock_guard guard(lock_);
    file.append(number, bytes);
    if (fromSpare_ == fromSpare) upload = upload_;
  }
  // Outside the lock: the upload stores the piece on disk, which may take a moment.
  if (upload) upload->add(number, bytes);
}

std::variant<RecordingPieces::Attached, RecordingPieces::Refusal> RecordingPieces::attach(
    bool targetTakesVideo, const LinkFactory& create) {
  std::lock_guard guard(lock_);
  if (upload_) return Refusal::hasUpload;
  if (discarded_) return Refusal::discarded;
  UploadStream stream = chooseUploadStream(targetTakesVideo, spare_.has_value(), mainReleased_);
  PieceFile* source = nullptr;
  switch (stream) {
    case UploadStream::main:
      source = &main_;
      break;
    case UploadStream::spare:
      source = &*spare_;
      break;
    case UploadStream::none:
      return Refusal::noPieces;
  }
  std::shared_ptr<UploadLink> upload = create();
  // The writers wait at the lock meanwhile, so the replay and the pieces after it meet exactly.
  PieceReader reader(source->path());
  if (reader.isOpen()) {
    for (const PieceEntry& piece : source->pieces()) {
      // A piece that cannot be read back stays unsent here; the upload counts it as lost.
      if (auto bytes = reader.read(piece)) upload->add(piece.number, *bytes);
    }
  }
  upload_ = upload;
  fromSpare_ = stream == UploadStream::spare;
  return Attached{upload, stream, source->pieces().size(), finished_};
}

std::shared_ptr<UploadLink> RecordingPieces::markFinished() {
  std::lock_guard guard(lock_);
  finished_ = true;
  return upload_;
}

std::shared_ptr<UploadLink> RecordingPieces::markDiscarded() {
  std::lock_guard guard(lock_);
  discarded_ = true;
  return upload_;
}

void RecordingPieces::releaseMain() {
  std::lock_guard guard(lock_);
  mainReleased_ = true;
  main_.close();
}

void RecordingPieces::closeMain() {
  std::lock_guard guard(lock_);
  main_.close();
}

void RecordingPieces::closeSpare() {
  std::lock_guard guard(lock_);
  if (spare_) spare_->close();
}

std::shared_ptr<UploadLink> RecordingPieces::upload() const {
  std::lock_guard guard(lock_);
  return upload_;
}

bool RecordingPieces::uploadFromSpare() const {
  std::lock_guard guard(lock_);
  return fromSpare_;
}

bool RecordingPieces::hasSpare() const {
  std::lock_guard guard(lock_);
  return spare_.has_value();
}

std::vector<PieceEntry> RecordingPieces::mainPieces() const {
  std::lock_guard guard(lock_);
  return main_.pieces();
}

std::vector<PieceEntry> RecordingPieces::sparePieces() const {
  std::lock_guard guard(lock_);
  return spare_ ? spare_->pieces() : std::vector<PieceEntry>{};
}

}  // namespace pindrel::recording
