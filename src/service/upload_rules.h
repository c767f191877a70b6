#pragma once
// The upload's decisions, as pure functions: how a reply maps to an error, how a failure is
// described and classified, which pieces a turn sends, how long the loop pauses, what a
// heartbeat reply means and which state follows each event. The uploader wires them to the
// network, the files and the log. Any thread.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/clock.h"
#include "common/upload_link.h"

namespace pindrel::service::upload {

using recording::UploadState;
using PieceNumbers = std::vector<std::int64_t>;
using PieceSet = std::set<std::int64_t>;

// The error of one recording-API call whose reply was not 2xx.
struct UploadError {
  enum class Kind {
    missing,          // 409 "missing_chunks": the service lacks `missing` (may be empty)
    refused,          // refused for good; `text` is a sentence for the user
    http,             // any other status; 0 when there was no reply or no address
    badKey,           // 401: the recording key is no longer accepted
    alreadyFinished,  // 409 with any other code: the recording is finished on the service
  };
  Kind kind = Kind::http;
  PieceNumbers missing;
  std::string text;
  int status = 0;

  static UploadError http(int status) { return {Kind::http, {}, {}, status}; }
  friend bool operator==(const UploadError&, const UploadError&) = default;
};

// A transfer that got no usable reply: no network, a time-out, a refused connection, a cut reply;
// or a request the transfer layer refused to send (an address or a key it cannot put into a
// request), which no retry can mend.
struct TransferFailure {
  bool offline = false;  // the failure means this computer has no network
  long code = 0;         // the transfer layer's own number
  std::string description;
  bool refusedHere = false;
  friend bool operator==(const TransferFailure&, const TransferFailure&) = default;
};

// Any other failure (a reply that should be JSON and is not, a reply without a usable address).
struct OtherFailure {
  std::string description;
  friend bool operator==(const OtherFailure&, const OtherFailure&) = default;
};

using FailureCause = std::variant<UploadError, TransferFailure, OtherFailure>;

// A failure of the upload, with the piece it happened to when it was a piece's transfer.
struct Failure {
  struct Piece {
    std::int64_t number = 0;
    std::int64_t bytes = 0;
  };
  FailureCause cause;
  std::optional<Piece> piece;
};

// --- replies --------------------------------------------------------------------------------

// The error a reply's status stands for; nothing for 200 to 299. `body` is read for 403 and 409.
std::optional<UploadError> statusError(int status, std::string_view body);

// What a heartbeat (or the first status call) reply asks for. "finished" wins over "stopped",
// which wins over "stopRequested"; a field of the wrong type counts as absent.
enum class BeatVerdict { carryOn, finishedOnServer, stopRequested };
BeatVerdict beatVerdict(std::string_view body);

// The status call's reply as the resume reads it.
struct StatusReply {
  PieceNumbers uploaded;  // empty when absent or not a list of integers
  bool finished = false;
};
// Nothing when the body is not a JSON object.
std::optional<StatusReply> parseStatusReply(std::string_view body);

// One storage address offered for a piece.
struct PieceAddress {
  std::int64_t number = 0;
  std::string address;
  friend bool operator==(const PieceAddress&, const PieceAddress&) = default;
};

// Whether a storage address from the service may receive a piece: https anywhere, http only on
// this computer's loopback; never another scheme (a file address would write to the disk).
bool acceptablePieceAddress(std::string_view address);

// The usable (number, address) pairs of a "/chunk-urls" reply, sorted by number: only numbers
// that were `asked` for, each once, with an acceptable address. Fails (nothing) when the body is
// not JSON at all; a JSON reply of another shape gives an empty list.
std::optional<std::vector<PieceAddress>> parsePieceAddresses(std::string_view body,
                                                             const PieceNumbers& asked);

// --- failures -------------------------------------------------------------------------------

// The wording of a failure for the upload's log lines. Never holds an address or a key.
std::string describe(const Failure& failure);
// Whether the failure means this computer has no network.
bool isOffline(const Failure& failure);

// How the loop reacts to a failure.
enum class Reaction {
  passing,          // wait and try again
  alreadyFinished,  // the service has closed the recording
  keyRefusedWhileSending,
  keyRefusedAtFinish,
  refused,
  missingPieces,
  unsendable,  // the request cannot be made here: final, as a refusal by the service is
};
// `hadPending`: whether the failed turn had pieces to send (else it was the finish call).
Reaction reactionTo(const Failure& failure, bool hadPending);

// The pause before the next turn after `failures` passing failures in a row (from 1): 1 s, then
// three seconds per failure, at most 30 s.
platform::Duration retryPause(int failures);
// Whether the attempt line of the `failures`-th failure in a row is logged.
bool logsAttempt(int failures);

// The effect of one more passing failure.
struct PassingStep {
  int failures = 0;                   // in a row, including this one
  std::optional<UploadState> state;   // the new state; nothing leaves it as it is
  bool logAttempt = false;
  bool logNoConnection = false;       // this failure took the upload offline
  platform::Duration pause{};
};
PassingStep passingStep(int failuresBefore, bool offline, const UploadState& before);

// The state after a batch completed, and the line that tells of the recovery.
struct BatchEnd {
  UploadState state = UploadState::sending();
  std::optional<std::string> line;
};
BatchEnd batchEnd(const UploadState& before);

// The service reported missing pieces for the `round`-th time (from 1).
struct MissingStep {
  bool giveUp = false;
  platform::Duration pause{};  // before the next turn
};
MissingStep missingStep(const PieceNumbers& missing, const PieceSet& lost, int round);
inline constexpr int kMissingRounds = 5;
inline constexpr platform::Duration kEmptyMissingPause = std::chrono::seconds(5);

// The service has ended the recording (a heartbeat's "finished", "/chunk-urls" or "/finish"
// answering 409, the key refused at "/finish", a resumed upload's status). Done, with the
// finished-upload hook called with success, only when the recording has ended here and the
// service holds every piece; otherwise the upload ends as failed, so that the recording stays
// on this computer.
struct ServerEnd {
  UploadState state = UploadState::done();
  bool callHookWithSuccess = false;
};
ServerEnd endedOnServer(bool finishRequested, bool serviceHoldsEveryPiece);

// Whether a change of state calls the finished-upload hook with failure: a change to a failed
// state (or another failed text) once the recording has ended.
bool failureEndsUpload(const UploadState& before, const UploadState& after, bool finishRequested);

// --- pieces ---------------------------------------------------------------------------------

// The count of written pieces that an upload folder's piece files show: the highest number reached
// from 1 through the numbers present, where no step skips more than kMaxMissingRun numbers. A
// stray name far beyond the recording ("9223372036854775807.m4s") does not count.
std::int64_t writtenFromPieceFiles(const PieceSet& numbers);
inline constexpr std::int64_t kMaxMissingRun = 600;  // an hour of 6 s pieces

// Up to `limit` numbers from 1 to `written` in neither `uploaded` nor `lost`, ascending.
PieceNumbers pendingPieces(std::int64_t written, const PieceSet& uploaded, const PieceSet& lost,
                           std::size_t limit);
inline constexpr std::size_t kBatchSize = 10;

// Numbers as the log lines write them: "[3, 7]", "[]".
std::string listText(const PieceNumbers& numbers);

// The user-facing texts.
std::string closedByServerText();
std::string piecesLostText();
std::string unsendableText();

}  // namespace pindrel::service::upload
