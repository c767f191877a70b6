#pragma once
// What a recording needs of the upload that sends its pieces to the service. The recording side
// drives it through this interface alone, so that this library does not depend on the service
// library that implements it.
//
// Threading: every operation may be called from any thread unless it says otherwise. `add` and
// `kick` never wait for the network; `syncWithServer` does, so it belongs on a task.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <utility>

namespace pindrel::recording {

// The upload's state as the user sees it.
class UploadState {
 public:
  enum class Kind {
    sending,  // pieces go out normally (also with nothing to send)
    offline,  // this computer has no network; pieces wait on disk
    slow,     // the service has failed to answer well at least twice in a row
    done,     // the service has the recording, or the upload was dropped
    failed,   // the upload gave up; message() says why, for the user
  };

  static UploadState sending() { return UploadState(Kind::sending, {}); }
  static UploadState offline() { return UploadState(Kind::offline, {}); }
  static UploadState slow() { return UploadState(Kind::slow, {}); }
  static UploadState done() { return UploadState(Kind::done, {}); }
  static UploadState failed(std::string message) {
    return UploadState(Kind::failed, std::move(message));
  }

  Kind kind() const { return kind_; }
  // The user-facing sentence of a failed state; empty otherwise.
  const std::string& message() const { return message_; }
  bool is(Kind kind) const { return kind_ == kind; }

  // Same case, and for failed the same text.
  friend bool operator==(const UploadState&, const UploadState&) = default;

 private:
  UploadState(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

class UploadLink {
 public:
  virtual ~UploadLink() = default;

  // Saves piece `number` (from 1; piece 1 is the initialisation segment) and hands it to the
  // upload. Writes the piece to disk on the calling thread and never fails: a piece that cannot
  // be saved is logged and later counted as lost.
  virtual void add(std::int64_t number, std::span<const std::uint8_t> data) = 0;
  // Makes sure the upload runs if there is work for it.
  virtual void kick() = 0;
  // Starts (or restarts) the heartbeat that tells the service the recording is alive.
  virtual void startHeartbeat() = 0;
  // The recording has ended: no piece will come; send the rest and close the upload.
  virtual void finishRecording() = 0;
  // The recording will not be kept: drop the upload here and on the service.
  virtual void discard() = 0;
  // Waits for the service's account of what it already holds. Never fails. Not on the main
  // thread.
  virtual void syncWithServer() = 0;

  // Main thread only. Called on the main thread when the recording was stopped on the web site
  // or closed by the service.
  virtual void setOnStoppedOnSite(std::function<void()> callback) = 0;

  // Each takes the upload's lock for one read.
  virtual UploadState state() const = 0;
  // The highest piece number handed over so far.
  virtual std::int64_t writtenCount() const = 0;
  // Written pieces the service does not hold yet; may be below 0 when the service reports
  // numbers this computer never wrote (show 0 then).
  virtual std::int64_t unsentCount() const = 0;
};

}  // namespace pindrel::recording
