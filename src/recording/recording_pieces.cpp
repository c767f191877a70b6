/*
 * Takes numbered pieces from two writers and runs each through one serial queue: append to the
 * file, copy the entry into the book, then pass the bytes to the upload if it feeds from that
 * stream. attach adds an upload later in three steps: reserve under the lock, create without it,
 * then replay and publish on the queue. Finishing sets its flag under the same lock, so either the
 * marking call gets the published upload, or attach sees the flag and completes or discards the
 * upload itself.
 */
#include "recording/recording_pieces.h"

#include "platform/runtime/check.h"
#include "platform/runtime/thread_annotations.h"

namespace pindrel::recording {

// A sound-only target gets the spare when there is one and otherwise still main: (false, false,
// false) gives main, while (true, false, true) gives none.
UploadStream chooseUploadStream(bool targetTakesVideo, bool hasSpare, bool mainReleased) {
  if (mainReleased) return hasSpare ? UploadStream::spare : UploadStream::none;
  if (!targetTakesVideo && hasSpare) return UploadStream::spare;
  return UploadStream::main;
}

RecordingPieces::RecordingPieces(platform::Runtime& runtime, std::filesystem::path liveFile,
                                 std::optional<std::filesystem::path> spareFile,
                                 std::shared_ptr<UploadLink> upload)
    : main_(std::move(liveFile)),
      upload_(std::move(upload)),
      queue_(runtime.makeQueue("pindrel.pieces")) {
  if (spareFile) spare_.emplace(std::move(*spareFile));
}

RecordingPieces::~RecordingPieces() { queue_.reset(); }

void RecordingPieces::gotSegment(std::int64_t number, std::vector<std::uint8_t> bytes) {
  queue_->async([this, number, bytes = std::move(bytes)] { deliver(false, number, bytes); });
}

void RecordingPieces::gotAudioSegment(std::int64_t number, std::vector<std::uint8_t> bytes) {
  if (!spare_) return;
  queue_->async([this, number, bytes = std::move(bytes)] { deliver(true, number, bytes); });
}

// The queue is serial, so this empty task runs after the pieces queued before it; called on the
// queue itself, it would wait for itself.
void RecordingPieces::drain() { queue_->sync([] {}); }

void RecordingPieces::deliver(bool fromSpare, std::int64_t number,
                              const std::vector<std::uint8_t>& bytes) {
  PieceFile& file = fromSpare ? *spare_ : main_;
  file.append(number, bytes);
  std::shared_ptr<UploadLink> upload;
  {
    platform::MutexLock guard(lock_);
    (fromSpare ? spareBook_ : mainBook_).push_back(file.pieces().back());
    // fromSpare_ starts false, so an upload given to the constructor is fed by the main writer; a
    // spare piece then goes to its file and book only.
    if (fromSpare_ == fromSpare) upload = upload_;
  }
  // The upload stores the piece on disk, which may take a moment; later pieces wait here, in
  // order, not in the encoder.
  if (upload) upload->add(number, bytes);
}

std::variant<RecordingPieces::Attached, RecordingPieces::Refusal> RecordingPieces::attach(
    bool targetTakesVideo, const LinkFactory& create) {
  PINDREL_DCHECK(!queue_->isCurrent(), "an attachment waits for the delivery queue");
  bool finished = false;
  {
    platform::MutexLock guard(lock_);
    if (upload_ || attaching_) return Refusal::hasUpload;
    if (discarded_) return Refusal::discarded;
    if (chooseUploadStream(targetTakesVideo, spare_.has_value(), mainReleased_) ==
        UploadStream::none) {
      return Refusal::noPieces;
    }
    // Holds the place while create runs without the lock, so a second attach is refused. Each way
    // out from here must clear it, or later attachments would be refused for good.
    attaching_ = true;
    finished = finished_;
  }
  std::shared_ptr<UploadLink> upload;
  try {
    upload = create();
  } catch (...) {
    platform::MutexLock guard(lock_);
    attaching_ = false;
    throw;
  }
  // Before the upload is published, so that a finishing that comes after it stops this
  // heartbeat, and one that came before is seen below.
  if (!finished) upload->startHeartbeat();

  std::optional<Replayed> replayed;
  queue_->sync([&] { replayed.emplace(replayAndPublish(targetTakesVideo, upload)); });
  if (replayed->unwanted) {
    replayed->unwanted->discard();
  } else if (auto* attached = std::get_if<Attached>(&replayed->result);
             attached && attached->finished) {
    // The flag was read under the same lock that published the upload: had markFinished come
    // later, it would have returned the upload to its own caller. The call follows the replay, so
    // the earlier pieces are handed over first.
    upload->finishRecording();
  }
  return replayed->result;
}

RecordingPieces::Replayed RecordingPieces::replayAndPublish(bool targetTakesVideo,
                                                            std::shared_ptr<UploadLink> upload) {
  UploadStream stream = UploadStream::none;
  {
    platform::MutexLock guard(lock_);
    if (discarded_) {
      attaching_ = false;
      return {Refusal::discarded, upload};
    }
    // Chosen again because releaseMain may have run during create, turning main into spare or
    // none. mainReleased_ is set only on this queue, so the choice holds through the replay.
    stream = chooseUploadStream(targetTakesVideo, spare_.has_value(), mainReleased_);
  }
  PieceFile* source = nullptr;
  switch (stream) {
    case UploadStream::main:
      source = &main_;
      break;
    case UploadStream::spare:
      source = &*spare_;
      break;
    case UploadStream::none: {
      platform::MutexLock guard(lock_);
      attaching_ = false;
      return {Refusal::noPieces, upload};
    }
  }
  // On the delivery queue: no piece is appended meanwhile, so the replay and the pieces after it
  // meet exactly. The files are touched only here, so no lock is needed for the reads.
  PieceReader reader(source->path());
  // When the file cannot be opened nothing is replayed, yet the upload is still attached for later
  // pieces, and recorded counts the whole list.
  if (reader.isOpen()) {
    for (const PieceEntry& piece : source->pieces()) {
      // A piece that cannot be read back stays unsent here; the upload counts it as lost.
      if (auto bytes = reader.read(piece)) upload->add(piece.number, *bytes);
    }
  }
  platform::MutexLock guard(lock_);
  attaching_ = false;
  // A markDiscarded during the replay found no published upload to return, so this one goes back
  // to attach to be discarded.
  if (discarded_) return {Refusal::discarded, upload};
  upload_ = upload;
  fromSpare_ = stream == UploadStream::spare;
  return {Attached{upload, stream, source->pieces().size(), finished_}, nullptr};
}

std::shared_ptr<UploadLink> RecordingPieces::markFinished() {
  platform::MutexLock guard(lock_);
  finished_ = true;
  return upload_;
}

std::shared_ptr<UploadLink> RecordingPieces::markDiscarded() {
  platform::MutexLock guard(lock_);
  discarded_ = true;
  return upload_;
}

void RecordingPieces::releaseMain() {
  queue_->sync([this] {
    {
      platform::MutexLock guard(lock_);
      mainReleased_ = true;
    }
    main_.close();
  });
}

void RecordingPieces::closeMain() {
  // Leaves mainReleased_ as it is, so closing alone does not keep a later attachment from reading
  // the main file.
  queue_->sync([this] { main_.close(); });
}

void RecordingPieces::closeSpare() {
  queue_->sync([this] {
    if (spare_) spare_->close();
  });
}

std::shared_ptr<UploadLink> RecordingPieces::upload() const {
  platform::MutexLock guard(lock_);
  return upload_;
}

bool RecordingPieces::isDiscarded() const {
  platform::MutexLock guard(lock_);
  return discarded_;
}

bool RecordingPieces::uploadFromSpare() const {
  platform::MutexLock guard(lock_);
  return fromSpare_;
}

bool RecordingPieces::hasSpare() const { return spare_.has_value(); }

std::vector<PieceEntry> RecordingPieces::mainPieces() const {
  platform::MutexLock guard(lock_);
  return mainBook_;
}

std::vector<PieceEntry> RecordingPieces::sparePieces() const {
  platform::MutexLock guard(lock_);
  return spareBook_;
}

}  // namespace pindrel::recording
