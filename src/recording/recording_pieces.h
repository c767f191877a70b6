#pragma once
// The pieces of a recording's live files on their way to disk and to the upload.
//
// Every piece of the main writer is appended to "live.mp4", and every piece of the spare
// sound-only writer to "live-audio.mp4", in number order, before the upload sees it; the upload
// is fed from one of the two. An upload attached late (a meeting that came after the start) first
// receives the pieces already on disk, read back from the file that holds them; so no piece is
// sent twice, left out or sent out of order.
//
// Threading: the writers hand their pieces in on their own threads and never wait: each piece is
// queued onto the delivery queue, which alone appends to the files, keeps the books and hands
// pieces to the upload. So a slow disk, a slow upload folder or a late attachment's replay holds
// back no encoder. A late attachment makes its upload without any lock (the keychain may wait on
// the user) and replays on the delivery queue, where the pieces that arrive meanwhile wait their
// turn. One lock (the piece lock) guards the books, the upload and the flags for readers on other
// threads; it is held only for reads and writes of fields, never across a file operation or a
// call into the upload. The upload's own lock is never held while taking the piece lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "common/upload_link.h"
#include "platform/runtime/dispatch.h"
#include "platform/runtime/thread_annotations.h"
#include "recording/piece_file.h"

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
  RecordingPieces(platform::Runtime& runtime, std::filesystem::path liveFile,
                  std::optional<std::filesystem::path> spareFile,
                  std::shared_ptr<UploadLink> upload);
  // Lets every piece already handed in reach its file and the upload first. Not on the delivery
  // queue.
  ~RecordingPieces();
  RecordingPieces(const RecordingPieces&) = delete;
  RecordingPieces& operator=(const RecordingPieces&) = delete;

  // Any thread (the main writer's delivery thread); queues the piece and returns.
  void gotSegment(std::int64_t number, std::vector<std::uint8_t> bytes);
  // Any thread (the spare writer's delivery thread); queues the piece and returns.
  void gotAudioSegment(std::int64_t number, std::vector<std::uint8_t> bytes);

  // Any thread but the delivery queue: waits until every piece handed in so far is in its file
  // and with the upload.
  void drain();

  struct Attached {
    std::shared_ptr<UploadLink> upload;
    UploadStream stream = UploadStream::main;
    std::size_t recorded = 0;  // pieces already recorded, handed over first when readable
    bool finished = false;     // finishing already ran: the upload was told it is complete
  };
  enum class Refusal {
    hasUpload,   // an upload is attached already, or being attached
    discarded,   // the recording was deleted
    noPieces,    // the pieces are no longer on this computer
  };
  // Any thread but the delivery queue and the main thread: it waits for `create` and the replay.
  // Creates the upload with `create` (which may throw: nothing changes then, and a later
  // attachment may try again), hands it every piece recorded so far and then the later ones.
  // Starts its heartbeat, or, when finishing already ran, tells it the recording is complete.
  // An upload made for a recording that was deleted meanwhile is discarded again.
  std::variant<Attached, Refusal> attach(bool targetTakesVideo, const LinkFactory& create);

  // Any thread. Finishing keeps the recording: later attachments are finished at once. Returns
  // the upload, which the caller tells that the recording is complete.
  std::shared_ptr<UploadLink> markFinished();
  // Any thread. Finishing deletes the recording: no attachment any more. Returns the upload.
  std::shared_ptr<UploadLink> markDiscarded();
  // Any thread but the delivery queue; each waits for the pieces handed in before.
  // Finishing is about to move or delete "live.mp4".
  void releaseMain();
  void closeMain();
  void closeSpare();

  // Any thread.
  std::shared_ptr<UploadLink> upload() const;
  bool isDiscarded() const;
  bool uploadFromSpare() const;
  bool hasSpare() const;
  // Copies of the books, for tests and the log.
  std::vector<PieceEntry> mainPieces() const;
  std::vector<PieceEntry> sparePieces() const;

 private:
  // On the delivery queue.
  void deliver(bool fromSpare, std::int64_t number, const std::vector<std::uint8_t>& bytes);
  struct Replayed {
    std::variant<Attached, Refusal> result;
    std::shared_ptr<UploadLink> unwanted;  // made, but the recording went meanwhile
  };
  Replayed replayAndPublish(bool targetTakesVideo, std::shared_ptr<UploadLink> upload);

  // Touched only on the delivery queue (the books are also read under lock_ elsewhere).
  PieceFile main_;
  std::optional<PieceFile> spare_;

  mutable platform::Mutex lock_;
  std::vector<PieceEntry> mainBook_ GUARDED_BY(lock_);  // written on the delivery queue
  std::vector<PieceEntry> spareBook_ GUARDED_BY(lock_);  // written on the delivery queue
  std::shared_ptr<UploadLink> upload_ GUARDED_BY(lock_);
  bool fromSpare_ GUARDED_BY(lock_) = false;
  bool attaching_ GUARDED_BY(lock_) = false;
  bool finished_ GUARDED_BY(lock_) = false;
  bool discarded_ GUARDED_BY(lock_) = false;
  bool mainReleased_ GUARDED_BY(lock_) = false;

  // Last: destroyed first, so that queued pieces still find every other field alive.
  std::unique_ptr<platform::SerialQueue> queue_;
};

}  // namespace pindrel::recording
