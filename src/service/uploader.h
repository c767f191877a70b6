#pragma once
// Sends one recording to the service while it is made, and after a restart.
//
// The recording side hands over numbered pieces (`add`); each is saved in the upload folder
// first, and one loop task sends them in ascending order, one at a time, asking the service for
// storage addresses ten at a time. It rides out a missing network (offline) and a service that
// answers badly (slow) with pauses of 1, 6, 9 ... 30 s, lets the service ask again for pieces
// it lacks, notes pieces whose copy is gone, and once the recording has ended calls the finish.
// A heartbeat tells the service every 20 s that the recording is alive and learns of a stop made
// on the web site. Every wait runs on the Runtime's clock.
//
// Nothing the service lacks is deleted here: the upload folder goes only once the service holds
// the recording (or the upload is dropped), and an upload that ends with pieces the service
// never received ends as failed, so that the recording stays on this computer.
//
// Threading: the operations of UploadLink may be called from any thread (except where it says
// otherwise); the loop and the heartbeat run as tasks of the Runtime. One lock guards the fields
// the loop shares with the callers; it is held for reads and writes only, never across a
// request, a file operation, a log line or a callback, and no other lock is taken while it is
// held. The finished-upload hook runs on the task that ended the upload, never under the lock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "common/pindrel_host.h"
#include "common/upload_target.h"
#include "platform/runtime/dispatch.h"
#include "platform/net/http.h"
#include "platform/runtime/thread_annotations.h"
#include "common/log.h"
#include "common/upload_link.h"
#include "service/upload_folder.h"
#include "service/keychains.h"
#include "service/upload_rules.h"

namespace pindrel::service {

class Uploader final : public recording::UploadLink, public std::enable_shared_from_this<Uploader> {
 public:
  using State = recording::UploadState;
  // Called when a finished recording's upload ends: the recording's folder, and whether the
  // service holds the whole recording.
  using AfterUpload = std::function<void(const std::filesystem::path& tracksDir, bool success)>;

  struct Timings {
    platform::Duration heartbeatInterval = std::chrono::seconds(20);
    platform::Duration callTimeout = std::chrono::seconds(60);
    platform::Duration pieceTimeout = std::chrono::seconds(120);
    platform::Duration sessionRequestTimeout = std::chrono::seconds(90);
    platform::Duration sessionResourceTimeout = std::chrono::seconds(600);
  };

  // What the uploaders of the process share. Everything referred to outlives every uploader.
  struct Services {
    platform::Runtime& runtime;
    const UploadKeychain& keys;
    const common::PindrelHost& host;
    recording::Log& log;
    // For the fire-and-forget discard of a meeting.
    platform::HttpSession& session;
    AfterUpload afterUpload;
    Timings timings{};
  };

  // The keychain did not store the recording key.
  struct KeyNotStored : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Stores the key, then creates the upload folder (and the folders above it) and writes
  // "target.json". Throws KeyNotStored when the keychain does not keep the key (nothing is made
  // then), and std::filesystem::filesystem_error when the folder or the file cannot be made (the
  // key then stays stored).
  static std::shared_ptr<Uploader> create(const Services& services, common::UploadTarget target,
                                          std::string key, std::filesystem::path dir);

  // The upload folders left on this computer that still hold a "target.json".
  static std::vector<std::filesystem::path> pendingDirs();
  // Rebuilds the uploader of a leftover folder, with its recording ended; no loop or heartbeat
  // runs yet. Nothing when the folder cannot be resumed: without a readable target it is left as
  // it is; without a key it is handed to the finished-upload hook as failed (which rebuilds the
  // local copy of a recording that kept none). A folder without a piece is removed with its key.
  static std::shared_ptr<Uploader> resume(const Services& services,
                                          const std::filesystem::path& dir);
  // Discards a meeting on the service and returns at once; the outcome is only logged.
  static void cancel(const Services& services, const common::UploadTarget& target,
                     const std::string& key);

  ~Uploader() override;

  // UploadLink.
  void add(std::int64_t number, std::span<const std::uint8_t> data) override;
  void kick() override;
  void startHeartbeat() override;
  void finishRecording() override;
  void discard() override;
  void syncWithServer() override;
  void setOnStoppedOnSite(std::function<void()> callback) override;
  State state() const override;
  std::int64_t writtenCount() const override;
  std::int64_t unsentCount() const override;

  const common::UploadTarget& target() const { return target_; }
  const std::filesystem::path& dir() const { return folder_.dir(); }

 private:
  struct Reply {
    std::string body;
  };
  using CallResult = std::variant<Reply, upload::Failure>;
  enum class Next { nextTurn, leave, stop };

  Uploader(const Services& services, common::UploadTarget target, std::string key,
           std::filesystem::path dir);

  // `context`: the task whose cancellation ends the exchange; without one, the runtime's shutdown
  // ends it.
  CallResult request(const std::string& path, const std::string& method,
                     std::optional<std::string> jsonBody,
                     const platform::TaskContext* context = nullptr);
  std::optional<upload::Failure> sendPiece(std::int64_t number, const std::string& address,
                                           std::string data, const platform::TaskContext& context);
  // Stops between pieces once the task is cancelled or the upload dropped.
  std::optional<upload::Failure> sendBatch(const upload::PieceNumbers& batch,
                                           const platform::TaskContext& context);
  std::optional<upload::Failure> sendFinish(bool allowMissing, const platform::TaskContext& context);

  void loop(platform::TaskContext& context);
  Next handleFailure(const upload::Failure& failure, bool hadPending,
                     platform::TaskContext& context);
  void leaveLoop();
  // The runtime shuts down: the loop ends where it is; the folder keeps the rest for the resume.
  void stopForShutdown();

  // Returns false when the heartbeat of `generation` is to end.
  bool beat(bool first, std::uint64_t generation);
  void closedOnServer();
  void stopRequestedOnSite();
  void stopHeartbeat();
  // The service has ended the recording; see upload::endedOnServer.
  void endOnServer(bool removeFolderWhenHeld);

  void set(const State& next);
  void callAfterUpload(bool success);
  void postStoppedOnSite();
  void log(const std::string& line) const;
  bool serviceHoldsEveryPieceLocked() const REQUIRES(mutex_);

  const Services services_;
  const common::UploadTarget target_;
  const std::string key_;
  const UploadFolder folder_;
  const std::unique_ptr<platform::HttpSession> session_;

  mutable platform::Mutex mutex_;
  std::int64_t written_ GUARDED_BY(mutex_) = 0;
  upload::PieceSet uploaded_ GUARDED_BY(mutex_);
  bool finishRequested_ GUARDED_BY(mutex_) = false;
  bool running_ GUARDED_BY(mutex_) = false;
  State state_ GUARDED_BY(mutex_) = State::sending();
  bool cancelled_ GUARDED_BY(mutex_) = false;
  upload::PieceSet lost_ GUARDED_BY(mutex_);
  int missingRounds_ GUARDED_BY(mutex_) = 0;  // over the uploader's whole life
  bool stopReported_ GUARDED_BY(mutex_) = false;
  bool unsendable_ GUARDED_BY(mutex_) = false;  // no request can be made: no more turns
  std::shared_ptr<platform::Task> heartbeat_ GUARDED_BY(mutex_);
  std::uint64_t heartbeatGeneration_ GUARDED_BY(mutex_) = 0;  // a newer one ends the older

  int failures_ = 0;  // passing failures since the last completed batch; the loop task only

  std::function<void()> onStoppedOnSite_;  // main thread only
};

}  // namespace pindrel::service
