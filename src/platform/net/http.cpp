/*
 * Runs HTTP exchanges through libcurl's multi interface, with one thread per session. start()
 * queues a Transfer under the mutex and wakes that thread; run() passes it to begin(), which
 * checks the request and sets up a libcurl handle, and curl_multi_perform() then drives the
 * callbacks that gather headers and body. finish() and expireIdle() end exchanges, and closing the
 * session cancels what is left. Completions run on the session thread, except for a start()
 * refused during closing, so a slow one holds up every other exchange. send() is the blocking
 * form.
 */
#include "platform/net/http.h"

#include <curl/curl.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <list>
#include <mutex>
#include <thread>

#include "platform/runtime/check.h"
#include "platform/runtime/thread_annotations.h"
#include "platform/runtime/thread_name.h"

namespace pindrel::platform {
namespace {

using namespace std::chrono_literals;

// How often the session thread wakes to look at idle limits when nothing else happens.
constexpr auto kTimeoutCheckInterval = 25ms;
// With no transfer running there are no limits to look at: a new request wakes the thread, so it
// sleeps long (an idle application keeps one session and one per upload).
constexpr auto kIdleWait = 1000ms;

// curl_global_init() is meant to run once per process, while several sessions may be created,
// possibly from different threads; call_once makes the later ones wait for the first.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, so the result does not depend on the locale: "content-type" equals
// "Content-Type".
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The end also loses CR and LF, because libcurl hands over header lines with their line ending.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Groups libcurl's codes into the few that callers tell apart. A code not listed becomes unknown,
// CURLE_WRITE_ERROR among them, which is why finish() deals with stopped and oversized bodies
// before it comes here. `detail` is the transfer's error buffer, left out of the text when empty.
TransportError errorFor(CURLcode code, long osErrno, const char* detail) {
  TransportError error;
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      error.code = TransportErrorCode::cannotFindHost;
      break;
    case CURLE_COULDNT_CONNECT:
      // The system's errno separates a machine without a route to the network from a server that
      // does not answer or refuses.
      error.code = (osErrno == ENETUNREACH || osErrno == ENETDOWN)
                       ? TransportErrorCode::notConnectedToInternet
                       : TransportErrorCode::cannotConnectToHost;
      break;
    case CURLE_OPERATION_TIMEDOUT:
      error.code = TransportErrorCode::timedOut;
      break;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      error.code = TransportErrorCode::networkConnectionLost;
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_USE_SSL_FAILED:
      error.code = TransportErrorCode::secureConnectionFailed;
      break;
    case CURLE_UNSUPPORTED_PROTOCOL:
      error.code = TransportErrorCode::unsupportedURL;
      break;
    case CURLE_URL_MALFORMAT:
      error.code = TransportErrorCode::badURL;
      break;
    case CURLE_ABORTED_BY_CALLBACK:
      error.code = TransportErrorCode::cancelled;
      break;
    default:
      error.code = TransportErrorCode::unknown;
      break;
  }
  error.description = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    error.description += ": ";
    error.description += detail;
  }
  return error;
}

TransportError plainError(TransportErrorCode code, std::string text) {
  return TransportError{code, std::move(text)};
}

// One exchange in flight. Lives in the session's list from start to completion; only the
// session thread touches it after it was queued, except `lastActivity`, which libcurl's callbacks
// write on that same thread.
struct Transfer {
  Transfer(HttpRequest r, HttpSession::Completion d) : request(std::move(r)), done(std::move(d)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  HttpRequest request;
  // Called once, by whichever of start(), begin(), finish(), expireIdle() or the closing part of
  // run() ends the exchange.
  HttpSession::Completion done;
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  std::string body;  // what is sent; libcurl reads it in place
  HttpResponse response;
  // libcurl keeps a pointer to this buffer, and to the Transfer itself, so a Transfer must stay at
  // one address; the lists move only the unique_ptr.
  char errorBuffer[CURL_ERROR_SIZE] = {};
  Duration idleLimit{};
  SteadyTime startedAt{};
  SteadyTime lastActivity{};
  curl_off_t lastUp = 0;
  curl_off_t lastDown = 0;
  // Set in begin(), before libcurl can call back; touch() must not run earlier.
  const Clock* clock = nullptr;
  bool sinkBegun = false;
  bool sinkStopped = false;  // the body sink ended the exchange
  std::size_t maxBody = 0;
  bool bodyTooLarge = false;

  // The handle goes first because it still points at the header list, the body and the error
  // buffer. It must already be out of the multi handle, which take() and the closing part of run()
  // see to.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (headerList != nullptr) curl_slist_free_all(headerList);
  }
  void touch() { lastActivity = clock->steadyNow(); }
  bool cancelledByCaller() const { return request.cancelled && request.cancelled(); }
};

// Receives body bytes as they arrive and sends them to the sink, or gathers them in the response
// when there is none. maxBody applies only to the gathered form; a sink sets its own limit by
// returning false.
size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->touch();
  if (HttpBodySink* sink = transfer->request.bodySink.get()) {
    // begin() waits for the first body data because only then are the final status and headers
    // complete.
    if (!transfer->sinkBegun) {
      transfer->sinkBegun = true;
      long status = 0;
      curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
      if (!sink->begin(static_cast<int>(status), transfer->response.headers)) {
        transfer->sinkStopped = true;
        return 0;
      }
    }
    if (!sink->write(std::string_view(data, size * count))) {
      transfer->sinkStopped = true;
      return 0;  // libcurl ends the exchange with a write error
    }
    return size * count;
  }
  // The gathered body never exceeds maxBody, so the subtraction cannot wrap. With maxBody 10 and 7
  // bytes held, a piece of 3 is taken and a piece of 4 ends the exchange.
  if (size * count > transfer->maxBody - transfer->response.body.size()) {
    // Returning less than was given makes libcurl end the exchange.
    transfer->bodyTooLarge = true;
    return 0;
  }
  transfer->response.body.append(data, size * count);
  return size * count;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  transfer->touch();
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response begins (after a 100 Continue, for instance): keep only its headers.
    transfer->response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon only, so "Host: a:80" keeps "a:80" as its value. The blank line
    // that ends the headers has no colon and is passed over.
    transfer->response.headers.push_back(
        {std::string(trimmed(line.substr(0, colon))), std::string(trimmed(line.substr(colon + 1)))});
  }
  return size * count;
}

int onProgress(void* user, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
  auto* transfer = static_cast<Transfer*>(user);
  // libcurl also calls this while nothing moves, so only changed counts may count as activity;
  // otherwise the idle limit would never be reached.
  if (downNow != transfer->lastDown || upNow != transfer->lastUp) {
    transfer->lastDown = downNow;
    transfer->lastUp = upNow;
    transfer->touch();
  }
  // Any value but 0 makes libcurl end the exchange with CURLE_ABORTED_BY_CALLBACK, which finish()
  // reports as cancelled.
  return transfer->cancelledByCaller() ? 1 : 0;
}

class CurlSession final : public HttpSession {
 public:
  CurlSession(SessionConfig config, const Clock& clock) : config_(config), clock_(clock) {
    initCurlOnce();
    multi_ = curl_multi_init();
    // Started last, when multi_ is set and the other members are initialised, since run() uses
    // them at once.
    thread_ = std::thread([this] {
      nameThisThread("http");
      run();
    });
  }

  // Wakes the thread so that it sees stopping_ without sleeping out its poll. The multi handle is
  // freed only after the join, when run() has removed every handle from it. Must not be called
  // from a completion on the session thread, which would then join itself.
  ~CurlSession() override {
    {
      MutexLock lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }

  void start(HttpRequest request, Completion done) override {
    auto transfer = std::make_unique<Transfer>(std::move(request), std::move(done));
    {
      MutexLock lock(mutex_);
      if (!stopping_) {
        // Moving the pointer away is also the signal: if `transfer` is still set below, the
        // session was closing. Its completion is then called on the caller's thread, outside the
        // lock, so that it may call start() again.
        incoming_.push_back(std::move(transfer));
      }
    }
    if (transfer) {
      transfer->done(plainError(TransportErrorCode::cancelled, "the session was closed"));
      return;
    }
    curl_multi_wakeup(multi_);
  }

  // Before run() stores its id, threadId_ holds the id that stands for no thread, so the answer is
  // false for everyone.
  bool isSessionThread() const override { return std::this_thread::get_id() == threadId_; }

 private:
  void run() {
    threadId_ = std::this_thread::get_id();
    for (;;) {
      std::list<std::unique_ptr<Transfer>> arrived;
      {
        MutexLock lock(mutex_);
        if (stopping_) break;
        // Takes the whole queue in one step, so begin() and the completions it may call run
        // without the lock.
        arrived.swap(incoming_);
      }
      for (auto& transfer : arrived) begin(std::move(transfer));
      int running = 0;
      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Both values are copied out of the message as arguments before finish() removes the
        // handle, after which libcurl no longer keeps the message valid.
        finish(message->easy_handle, message->data.result);
      }
      expireIdle();
      const auto wait = active_.empty() ? kIdleWait : kTimeoutCheckInterval;
      // libcurl remembers a wakeup sent while no poll is running and ends the next one at once, so
      // a request queued just after the swap above does not wait.
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
    // Closing: everything still in flight or queued ends as cancelled.
    std::list<std::unique_ptr<Transfer>> left;
    {
      MutexLock lock(mutex_);
      // stopping_ is set by now, so start() adds nothing more and this picks up the last queued
      // requests.
      left.swap(incoming_);
    }
    for (auto& transfer : active_) {
      // Handles leave the multi handle before `left` destroys their transfers at the end of run().
      curl_multi_remove_handle(multi_, transfer->easy);
      left.push_back(std::move(transfer));
    }
    active_.clear();
    for (auto& transfer : left) {
      transfer->done(plainError(TransportErrorCode::cancelled, "the session was closed"));
    }
  }

  // Refuses a bad scheme or header before any libcurl handle exists. From there the Transfer owns
  // the handle, so a return at any later point frees it together with the header list.
  void begin(std::unique_ptr<Transfer> transfer) {
    const HttpRequest& request = transfer->request;
    const std::string& scheme = request.url.scheme();
    if (scheme != "http" && scheme != "https") {
      transfer->done(plainError(TransportErrorCode::unsupportedURL,
                                "only http and https addresses are fetched"));
      return;
    }
    for (const auto& header : request.headers) {
      if (!isValidHeader(header)) {
        transfer->done(plainError(TransportErrorCode::invalidHeader,
                                  "a request header holds characters a header may not hold"));
        return;
      }
    }
    transfer->clock = &clock_;
    // The request's own limits win; the session's configuration fills in those it leaves open.
    transfer->maxBody = request.maxResponseBytes.value_or(config_.maxResponseBytes);
    transfer->idleLimit = request.timeout.value_or(config_.requestTimeout);
    transfer->startedAt = clock_.steadyNow();
    transfer->lastActivity = transfer->startedAt;
    CURL* easy = curl_easy_init();
    transfer->easy = easy;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.text().c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // Redirects are not followed: a 3xx reply reaches the caller as an ordinary response.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps libcurl from using signals for timeouts, which do not go well with several threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer->errorBuffer);
    // libcurl's own wait for the connection, a backstop on real time; the idle rule is ours.
    const auto idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(transfer->idleLimit);
    // At least 1 ms, because libcurl reads 0 as its own default wait. An idle limit of 400
    // microseconds, for instance, counts as 0 ms and becomes 1.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(1, idleMs.count())));
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, transfer.get());
    // Progress calls are off by default. Without them, bytes sent would not count as activity.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    curl_easy_setopt(easy, CURLOPT_PRIVATE, transfer.get());

    bool callerSetContentType = false;
    for (const auto& header : request.headers) {
      if (equalsIgnoringCase(header.name, "Content-Type")) callerSetContentType = true;
      const std::string line = header.name + ": " + header.value;
      transfer->headerList = curl_slist_append(transfer->headerList, line.c_str());
    }
    // No "Expect: 100-continue" pause before a body.
    transfer->headerList = curl_slist_append(transfer->headerList, "Expect:");

    const std::string& method = request.method;
    // POST, PUT and PATCH go out with an empty body if the caller gave none. Any other method with
    // a body takes this path too.
    const bool sendsBody = request.body.has_value() || method == "POST" || method == "PUT" ||
                           method == "PATCH";
    if (sendsBody) {
      transfer->body = request.body.value_or(std::string());
      // The explicit size lets a body hold zero bytes; without it libcurl would measure the data
      // as a C string.
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer->body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer->body.data());
      // Setting POSTFIELDS turns the request into a POST, so any other method has to be named over
      // it.
      if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
      // libcurl would add a form Content-Type of its own.
      if (!callerSetContentType) {
        // A name with nothing after the colon tells libcurl to leave that header out.
        transfer->headerList = curl_slist_append(transfer->headerList, "Content-Type:");
      }
    } else if (method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      // HEAD needs NOBODY and not just the method name, or libcurl would wait for a body that
      // never comes.
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer->headerList);

    if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      transfer->done(plainError(TransportErrorCode::unknown, "the exchange could not be started"));
      return;
    }
    // Only exchanges that libcurl accepted are listed, so take() can find each one by its handle.
    active_.push_back(std::move(transfer));
  }

  // Takes an exchange off both the list and the multi handle and gives its ownership to the
  // caller. The easy handle lives on until the Transfer is destroyed, so finish() can still query
  // it. Null if the handle is not listed.
  std::unique_ptr<Transfer> take(CURL* easy) {
    for (auto it = active_.begin(); it != active_.end(); ++it) {
      if ((*it)->easy == easy) {
        std::unique_ptr<Transfer> transfer = std::move(*it);
        active_.erase(it);
        curl_multi_remove_handle(multi_, easy);
        return transfer;
      }
    }
    return nullptr;
  }

  void finish(CURL* easy, CURLcode code) {
    std::unique_ptr<Transfer> transfer = take(easy);
    PINDREL_DCHECK(transfer != nullptr, "a finished exchange the session does not know");
    if (!transfer) return;
    // The exchanges this side ended come first, since libcurl's code alone does not tell a sink
    // that stopped from a body over the limit.
    if (code == CURLE_WRITE_ERROR && transfer->sinkStopped) {
      transfer->done(plainError(TransportErrorCode::cancelled, "the receiver stopped the exchange"));
      return;
    }
    if (code != CURLE_OK && transfer->bodyTooLarge) {
      transfer->done(plainError(TransportErrorCode::dataLengthExceedsMaximum,
                                "the reply is longer than " + std::to_string(transfer->maxBody) +
                                    " bytes"));
      return;
    }
    if (code == CURLE_ABORTED_BY_CALLBACK) {
      transfer->done(plainError(TransportErrorCode::cancelled, "the exchange was cancelled"));
      return;
    }
    if (code != CURLE_OK) {
      long osErrno = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
      transfer->done(errorFor(code, osErrno, transfer->errorBuffer));
      return;
    }
    // Any HTTP status, 404 and 500 included, is a response here; errors are kept for exchanges
    // that failed in transport.
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    transfer->response.status = static_cast<int>(status);
    transfer->done(std::move(transfer->response));
  }

  // Ends the exchanges whose caller cancelled them or whose time is up. Asked on every wake of
  // the session thread, so that a cancellation takes effect even while no byte moves.
  void expireIdle() {
    // Two limits apply: one since the last activity, one since the start. With an idle limit of 10
    // s and a resourceTimeout of 15 s, an exchange last active at 7 s would idle out at 17 s, but
    // ends at 15 s.
    const SteadyTime now = clock_.steadyNow();
    // Collected first and ended afterwards, because take() erases from active_ and would upset the
    // loop over it.
    std::vector<std::pair<CURL*, TransportError>> ended;
    for (const auto& transfer : active_) {
      if (transfer->cancelledByCaller()) {
        ended.emplace_back(transfer->easy, plainError(TransportErrorCode::cancelled,
                                                      "the exchange was cancelled"));
      } else if (now - transfer->lastActivity >= transfer->idleLimit ||
                 now - transfer->startedAt >= config_.resourceTimeout) {
        ended.emplace_back(transfer->easy,
                           plainError(TransportErrorCode::timedOut, "the request timed out"));
      }
    }
    for (auto& [easy, error] : ended) {
      std::unique_ptr<Transfer> transfer = take(easy);
      transfer->done(std::move(error));
    }
  }

  const SessionConfig config_;
  // Held by reference, so the clock must outlive the session.
  const Clock& clock_;
  // Used by the session thread; other threads only call curl_multi_wakeup() on it, which libcurl
  // allows at any time.
  CURLM* multi_ = nullptr;
  Mutex mutex_;
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::list<std::unique_ptr<Transfer>> incoming_ GUARDED_BY(mutex_);
  std::list<std::unique_ptr<Transfer>> active_;     // session thread only
  // Atomic because any thread may ask isSessionThread() while run() is storing it.
  std::atomic<std::thread::id> threadId_{};
  std::thread thread_;
};

}  // namespace

// Names may hold only the token characters of HTTP, so a space or colon is refused. Values may
// hold anything but control characters, with tab allowed; as CR and LF are refused, a value cannot
// start a second header line.
bool isValidHeader(const HttpHeader& header) {
  if (header.name.empty()) return false;
  for (const unsigned char c : header.name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                           std::string_view::npos;
    if (!token) return false;
  }
  // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are not taken for negative numbers
  // below 0x20.
  for (const unsigned char c : header.value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// When a header is repeated, the first one in order of arrival is returned.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& header : headers) {
    if (equalsIgnoringCase(header.name, name)) return header.value;
  }
  return std::nullopt;
}

// A failed secure connection counts as other, not offline, since the network itself was reached.
// Without a default case, compilers can warn when a new code is not handled.
TransportKind TransportError::kind() const {
  switch (code) {
    case TransportErrorCode::cannotFindHost:
    case TransportErrorCode::cannotConnectToHost:
    case TransportErrorCode::networkConnectionLost:
    case TransportErrorCode::notConnectedToInternet:
      return TransportKind::offline;
    case TransportErrorCode::timedOut:
      return TransportKind::timedOut;
    case TransportErrorCode::cancelled:
    case TransportErrorCode::badURL:
    case TransportErrorCode::unsupportedURL:
    case TransportErrorCode::secureConnectionFailed:
    case TransportErrorCode::invalidHeader:
    case TransportErrorCode::dataLengthExceedsMaximum:
    case TransportErrorCode::unknown:
      return TransportKind::other;
  }
  return TransportKind::other;
}

// The way back is not unique: badURL and invalidHeader share -1000.
int TransportError::number() const {
  switch (code) {
    case TransportErrorCode::cancelled: return -999;
    case TransportErrorCode::badURL: return -1000;
    case TransportErrorCode::timedOut: return -1001;
    case TransportErrorCode::unsupportedURL: return -1002;
    case TransportErrorCode::cannotFindHost: return -1003;
    case TransportErrorCode::cannotConnectToHost: return -1004;
    case TransportErrorCode::networkConnectionLost: return -1005;
    case TransportErrorCode::notConnectedToInternet: return -1009;
    case TransportErrorCode::secureConnectionFailed: return -1200;
    // A request that cannot be formed reads as a malformed address would.
    case TransportErrorCode::invalidHeader: return -1000;
    case TransportErrorCode::dataLengthExceedsMaximum: return -1103;
    case TransportErrorCode::unknown: return -1;
  }
  return -1;
}

// Blocks until the completion runs. If the session closes meanwhile, that completion brings a
// cancelled error, so the wait still ends.
HttpResult HttpSession::send(HttpRequest request) {
  PINDREL_DCHECK(!isSessionThread(), "send() from the session thread would wait for ever");
  // Shared because a promise can only be moved, while the completion that holds it may need to be
  // copied.
  auto promise = std::make_shared<std::promise<HttpResult>>();
  auto future = promise->get_future();
  start(std::move(request), [promise](HttpResult result) { promise->set_value(std::move(result)); });
  return future.get();
}

std::unique_ptr<HttpSession> makeSession(SessionConfig config, const Clock& clock) {
  return std::make_unique<CurlSession>(config, clock);
}

}  // namespace pindrel::platform
