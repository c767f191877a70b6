#pragma once
// HTTP exchanges on libcurl, behaving as the system's URL-loading sessions do:
// - no redirect is followed: a 3xx comes back as the answer;
// - only http and https addresses are fetched; TLS peers and host names are verified;
// - a request's time-out is an idle limit: the exchange fails with timedOut once that long passes
//   without a byte going out or coming in (connecting included), measured on the session's Clock,
//   so tests on virtual time can pass it without waiting;
// - a session's resource time-out limits a whole exchange the same way;
// - a POST or PUT without a body sends "Content-Length: 0" and no Content-Type; a body is sent
//   with no Content-Type but the one the caller sets;
// - every header is checked before anything is sent: a name that is not an HTTP token, or a
//   value with a control character (a line break would add lines of its own to the request),
//   ends the exchange with invalidHeader;
// - a reply body longer than the exchange's limit ends it with dataLengthExceedsMaximum;
// - a request may carry a cancellation question, asked while the exchange runs: once it answers
//   yes the exchange ends with cancelled.
//
// Threading: a session owns one thread that drives all of its exchanges. start() may be called
// from any thread; its completion runs once, on the session's thread, and must not block on
// another exchange of the same session. send() waits for the answer and may be called from any
// thread but the session's own.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/runtime/clock.h"
#include "platform/net/url.h"

namespace pindrel::platform {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Receives a response body piece by piece instead of the response keeping it (a download that
// need not fit in memory). Called on the session's thread; the completion still runs afterwards,
// with the status and headers and an empty body.
class HttpBodySink {
 public:
  virtual ~HttpBodySink() = default;
  // Once, before the first piece. Returning false ends the exchange as cancelled.
  virtual bool begin(int status, const std::vector<HttpHeader>& headers) = 0;
  // Returning false ends the exchange as cancelled.
  virtual bool write(std::string_view bytes) = 0;
};

struct HttpRequest {
  Url url;
  std::string method = "GET";
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;
  // The idle limit; nothing takes the session's.
  std::optional<Duration> timeout;
  // Where the body goes; nothing keeps it in the response.
  std::shared_ptr<HttpBodySink> bodySink;
  // The largest reply body kept in the response; nothing takes the session's. A body sink takes
  // any length and stops the exchange itself.
  std::optional<std::size_t> maxResponseBytes;
  // Asked on the session's thread, often, while the exchange runs; must not block. What it
  // refers to must outlive the exchange (send() returns only after it ended).
  std::function<bool()> cancelled;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  // The first header of that name, compared ignoring case.
  std::optional<std::string> header(std::string_view name) const;
};

// What a caller does with a failed exchange.
enum class TransportKind { offline, timedOut, other };

enum class TransportErrorCode {
  cancelled,
  badURL,
  timedOut,
  unsupportedURL,
  cannotFindHost,
  cannotConnectToHost,
  networkConnectionLost,
  notConnectedToInternet,
  secureConnectionFailed,
  invalidHeader,
  dataLengthExceedsMaximum,
  unknown,
};

struct TransportError {
  TransportErrorCode code = TransportErrorCode::unknown;
  // What went wrong, in plain English, with libcurl's own detail when it gave one.
  std::string description;

  TransportKind kind() const;
  // The numeric code the log lines show; the URL-loading system's numbers, so that lines read the
  // same on every platform (-1001 timed out, -1004 cannot connect, ...).
  int number() const;
};

using HttpResult = std::variant<HttpResponse, TransportError>;

struct SessionConfig {
  // The idle limit for requests that give none.
  Duration requestTimeout = std::chrono::seconds(60);
  // The limit for one whole exchange.
  Duration resourceTimeout = std::chrono::hours(24 * 7);
  // The largest reply body for requests that give none: the service's replies are small JSON.
  std::size_t maxResponseBytes = 4 * 1024 * 1024;
};

// Whether a header may go into a request as it is: a name of HTTP token characters, and a value
// without control characters (a tab is allowed) or a DEL.
bool isValidHeader(const HttpHeader& header);

class HttpSession {
 public:
  using Completion = std::function<void(HttpResult)>;
  virtual ~HttpSession() = default;
  // Any thread. Returns at once; `done` runs once on the session's thread.
  virtual void start(HttpRequest request, Completion done) = 0;
  // Any thread but the session's own. Exchanges still running when the session is destroyed end
  // with `cancelled`.
  HttpResult send(HttpRequest request);
  // Any thread: whether the caller runs on this session's thread.
  virtual bool isSessionThread() const = 0;
};

// A session of its own: nothing is kept on disk (libcurl keeps no cookies or cache unless asked).
std::unique_ptr<HttpSession> makeSession(SessionConfig config = {},
                                         const Clock& clock = systemClock());

}  // namespace pindrel::platform
