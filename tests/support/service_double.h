#pragma once
// A double of the Pindrel web service on 127.0.0.1, for fixtures and for trying the application
// by hand (the pindrel-service-double program).
//
// It speaks the device API (code exchange, account check, disconnect, meetings, open recordings,
// abandon), the recording API (status, heartbeat, piece addresses, finish, discard) and the piece
// uploads to its own storage addresses, keeps its state in memory, and checks what the client
// sends: the bearer key of each call, no key where none belongs, JSON bodies with exactly the
// keys the calls take, no Content-Type without a body. What it finds wrong is kept in
// violations(); a test asserts that list is empty.
//
// A test scripts faults per call (a status and body, a delay, a reply held until released, a
// reply cut after its headers), stops the listener to have connections refused, and drops pieces
// to have the service report them missing.
//
// Any thread: one lock guards the state; handlers run on the server's own threads.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pindrel::testing {

enum class ServiceCall {
  deviceMe,        // GET /api/desktop/devices/me (the host probe too, without a key)
  exchange,        // POST /api/desktop/devices/exchange
  disconnect,      // DELETE /api/desktop/devices/me
  createMeeting,   // POST /api/desktop/devices/recordings
  openRecordings,  // GET /api/desktop/devices/recordings
  abandon,         // POST /api/desktop/devices/recordings/<id>/abandon
  status,          // GET /api/desktop/recordings/<id>
  heartbeat,       // POST /api/desktop/recordings/<id>/heartbeat
  chunkUrls,       // POST /api/desktop/recordings/<id>/chunk-urls
  finish,          // POST /api/desktop/recordings/<id>/finish
  discard,         // POST /api/desktop/recordings/<id>/discard
  piece,           // PUT /storage/<id>/<number>
  unknown,
};

const char* nameOf(ServiceCall call);

// What to do instead of (or before) the call's usual answer.
struct Fault {
  std::optional<int> status;         // answer with this status ...
  std::optional<std::string> body;   // ... and this body, sent as it stands (else empty)
  std::string contentType = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // added to the faulty reply
  std::chrono::milliseconds delay{0};  // real wait before answering
  bool hold = false;                 // wait until release() before answering
  bool cutAfterHeaders = false;      // send the status line and headers, then close
  int times = 1;                     // calls it applies to; 0: every call until cleared
  std::optional<std::string> meetingId;  // only calls for this meeting
  std::optional<int> pieceNumber;        // only this piece (chunk-urls: asked for; piece: put)
};

struct SeenRequest {
  ServiceCall call = ServiceCall::unknown;
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string meetingId;  // decoded, for calls that name one
  std::optional<std::string> header(const std::string& lowerName) const;
};

struct DoubleMeeting {
  std::string id;
  std::string recordingKey;
  std::string deviceKey;  // the device that made it; empty for one made on the site
  std::string title;
  std::string startedBy;
  bool video = true;
  std::optional<std::string> source;
  std::optional<std::string> language;
  std::map<int, std::string> pieces;  // number -> bytes stored
  std::set<int> asked;                // numbers a piece address was handed out for
  bool finished = false;
  bool stopped = false;
  bool stopRequested = false;
  bool discarded = false;
  bool abandoned = false;
  bool keyRevoked = false;
  std::optional<bool> finishedWithAllowMissing;
  double idleSeconds = 0;
  int heartbeats = 0;
};

class ServiceDouble {
 public:
  // Listens on 127.0.0.1: on `port`, or on a free one when 0.
  explicit ServiceDouble(int port = 0);
  ~ServiceDouble();
  ServiceDouble(const ServiceDouble&) = delete;
  ServiceDouble& operator=(const ServiceDouble&) = delete;

  int port() const;
  // "http://127.0.0.1:<port>"
  std::string baseAddress() const;

  // Connections are refused until startListening(), which reopens the same port.
  void stopListening();
  void startListening();

  // Faults, applied in the order scripted; the first that matches a call is used.
  void script(ServiceCall call, Fault fault);
  void clearFaults();
  // Lets every held reply go (of one call, or all).
  void release(ServiceCall call);
  void releaseAll();
  // Real-time wait until `count` replies of `call` are held; false after `limit`.
  bool waitUntilHeld(ServiceCall call, int count = 1,
                     std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Device side. The exchange of `code` gives `deviceKey` and, when given, the e-mail address.
  void grantCode(const std::string& code, const std::string& deviceKey,
                 std::optional<std::string> email = std::string("user@pindrel.example"));
  void revokeDeviceKey(const std::string& deviceKey);
  bool deviceKeyValid(const std::string& deviceKey) const;
  // The e-mail address the account check reports for the key's account.
  void setEmail(const std::string& deviceKey, std::optional<std::string> email);
  // Whether new meetings take video whatever the client asks (true: as asked).
  void setVideoAllowed(bool allowed);

  // Meetings. addMeeting() makes one as the web site would, with its own recording key.
  DoubleMeeting addMeeting(const std::string& id, bool video = true,
                           const std::string& deviceKey = "");
  std::optional<DoubleMeeting> meeting(const std::string& id) const;
  std::vector<DoubleMeeting> meetings() const;
  void setFlags(const std::string& id, std::optional<bool> finished, std::optional<bool> stopped,
                std::optional<bool> stopRequested);
  void setIdleSeconds(const std::string& id, double seconds);
  // The recording key of that meeting is refused (401) from now on.
  void revokeRecordingKey(const std::string& id);
  // Forgets a stored piece, so that the service reports it missing.
  void losePiece(const std::string& id, int number);

  // Everything received, in order of arrival, and what was wrong with it.
  std::vector<SeenRequest> requests() const;
  std::vector<SeenRequest> requests(ServiceCall call) const;
  int count(ServiceCall call) const;
  std::vector<std::string> violations() const;
  void clearRecord();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace pindrel::testing
