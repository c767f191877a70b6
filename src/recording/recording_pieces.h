#pragma once
// The pieces of a recording's live files on their way to disk and to the upload.
//
// Every piece of the main writer is appended to "live.mp4", and every piece of the spare
// sound-only writer to "live-audio.mp4", in number order, before the upload sees it; the upload
// is fed from one of the two. An upload attached late (a meeting that came after the start) first
// receives the pieces already on disk, read back from the file that holds them, while the writers
// wait; so no piece is sent twice or left out.
//
// Threading: the two piece entries run on the writers' delivery threads; everything else on any
// thread (the main thread in practice). One lock (the piece lock) guards the files, the books,
// the upload and the flags. The upload's add() is called outside it, except during a late
// attachment's replay: the order is always the piece lock first, then the upload's own lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "recording/piece_file.h"
#include "common/upload_link.h"

namespace pindrel::recording {

enum class UploadStream {
  main,   // "live.mp4", the pieces of the main writer
  spare,  // "live-audio.mp4", the pieces of the spare sound-only writer
  none,   // nothing on this computer holds the pieces any more
};

// Which file a late upload is fed from. `mainReleased`: finishing has moved or deleted
// "live.mp4", so only the spare can still be read back.
UploadStream chooseUploadStream(bool targetTakesVideo, bool hasSpare, bool mainReleased);

class RecordingPieces {
 public:
  using LinkFactory = std::function<std::shared_ptr<UploadLink>()>;

  // Creates the files empty. `spareFile` only with a spare writer; `upload` when the recording
  // starts with one.
  RecordingPieces(std::filesystem::path liveFile, std::optional<std::filesystem::path> spareFile,
                  std::shared_ptr<UploadLink> upload);

  // On the main writer's delivery thread.
  void gotSegment(std::int64_t number, std::span<const std::uint8_t> bytes);
  // On the spare writer's delivery thread.
  void gotAudioSegment(std::int64_t number, std::span<const std::uint8_t> bytes);

  struct Attached {
    std::shared_ptr<UploadLink> upload;
    UploadStream stream = UploadStream::main;
    std::size_t recorded = 0;  // pieces already recorded, handed over first when readable
    bool finished = false;     // finishing already ran: the caller tells the upload it is complete
  };
  enum class Refusal {
    hasUpload,   // an upload is attached already
    discarded,   // the recording was deleted
    noPieces,    // the pieces are no longer on this computer
  };
  // Creates the upload with `create` (which may throw; nothing changes then) and replays.
  std::variant<Attached, Refusal> attach(bool targetTakesVideo, const LinkFactory& create);

  // Finishing keeps the recording: later attachments are finished at once. Returns the upload.
  std::shared_ptr<UploadLink> markFinished();
  // Finishing deletes the recording: no attachment any more. Returns the upload.
  std::shared_ptr<UploadLink> markDiscarded();
  // Finishing is about to move or delete "live.mp4".
  void releaseMain();
  void closeMain();
  void closeSpare();

  std::shared_ptr<UploadLink> upload() const;
  bool uploadFromSpare() const;
  bool hasSpare() const;
  // Copies of the books, for tests and the log.
  std::vector<PieceEntry> mainPieces() const;
  std::vector<PieceEntry> sparePieces() const;

 private:
  void got(PieceFile& file, bool fromSpare, std::int64_t number, std::span<const std::uint8_t> bytes);

  mutable std::mutex lock_;
  PieceFile main_;                    // guarded by lock_
  std::optional<PieceFile> spare_;    // guarded by lock_
  std::shared_ptr<UploadLink> upload_;  // guarded by lock_
  bool fromSpare_ = false;            // guarded by lock_
  bool finished_ = false;             // guarded by lock_
  bool discarded_ = false;            // guarded by lock_
  bool mainReleased_ = false;         // guarded by lock_
};

}  // namespace pindrel::recording
