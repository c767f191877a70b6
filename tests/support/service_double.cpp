#include "support/service_double.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/net/url.h"

namespace pindrel::testing {

using nlohmann::json;

namespace {

// Changes ASCII letters only, whatever the locale. Header names are stored in this form, which
// SeenRequest::header() counts on.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> segments;
  // Starting at 1 skips the leading slash. "/api/x" gives "api" and "x"; "/api/" gives "api" and
  // an empty segment, because the loop still runs when start equals the size.
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return segments;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Decoding comes after splitting, so an encoded slash stays inside its segment instead of
    // making a new one.
    segments.push_back(platform::percentDecode(path.substr(start, end - start)));
    start = end + 1;
  }
  return segments;
}

std::string randomToken(const char* prefix) {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  // The generator is shared by all doubles in the process, whose own mutexes do not exclude each
  // other, so it has a lock of its own.
  std::lock_guard lock(mutex);
  static const char* digits = "0123456789abcdef";
  std::string token = prefix;
  // 24 hex digits follow the prefix, four random bits in each.
  for (int i = 0; i < 24; ++i) token.push_back(digits[generator() % 16]);
  return token;
}

// cpp-httplib listens with a backlog of 5, so a sixth connection at once waits for a SYN retry
// (a second). Listening again on the same socket raises the backlog.
void widenBacklog(int port) {
  // The socket is found by trying the descriptor numbers above the standard three. Numbers that
  // are closed, are no sockets or do not listen drop out at the first check.
  for (int fd = 3; fd < 4096; ++fd) {
    int listening = 0;
    socklen_t length = sizeof listening;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_in address{};
    socklen_t addressLength = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &addressLength) != 0) continue;
    // The port singles out this server's socket, so another double listening in the same process
    // is left as it is.
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) ::listen(fd, SOMAXCONN);
  }
}

// What a method and path mean. pieceNumber is set for a piece upload only, and call stays unknown
// when nothing matches.
struct Route {
  ServiceCall call = ServiceCall::unknown;
  std::string meetingId;
  std::optional<int> pieceNumber;
};

// Turns a method and decoded path segments into a call. A known path with the wrong method stays
// unknown, which answer() records as a violation.
Route route(const std::string& method, const std::vector<std::string>& s) {
  Route r;
  // Tests the beginning of the path only, so the branches below check the number of segments
  // themselves.
  auto is = [&](std::initializer_list<const char*> prefix) {
    if (s.size() < prefix.size()) return false;
    std::size_t i = 0;
    for (const char* part : prefix) {
      if (s[i++] != part) return false;
    }
    return true;
  };
  if (is({"api", "desktop", "devices"})) {
    if (s.size() == 4 && s[3] == "me") {
      if (method == "GET") r.call = ServiceCall::deviceMe;
      if (method == "DELETE") r.call = ServiceCall::disconnect;
    } else if (s.size() == 4 && s[3] == "exchange" && method == "POST") {
      r.call = ServiceCall::exchange;
    } else if (s.size() == 4 && s[3] == "recordings") {
      if (method == "POST") r.call = ServiceCall::createMeeting;
      if (method == "GET") r.call = ServiceCall::openRecordings;
    } else if (s.size() == 6 && s[3] == "recordings" && s[5] == "abandon" && method == "POST") {
      r.call = ServiceCall::abandon;
      r.meetingId = s[4];
    }
  } else if (is({"api", "desktop", "recordings"}) && s.size() >= 4) {
    // Set before the call is known, so the logged request names the meeting even when the rest of
    // the path fits no call.
    r.meetingId = s[3];
    if (s.size() == 4 && method == "GET") r.call = ServiceCall::status;
    if (s.size() == 5 && method == "POST") {
      if (s[4] == "heartbeat") r.call = ServiceCall::heartbeat;
      if (s[4] == "chunk-urls") r.call = ServiceCall::chunkUrls;
      if (s[4] == "finish") r.call = ServiceCall::finish;
      if (s[4] == "discard") r.call = ServiceCall::discard;
    }
  } else if (s.size() == 3 && s[0] == "storage" && method == "PUT") {
    r.call = ServiceCall::piece;
    r.meetingId = s[1];
    try {
      std::size_t used = 0;
      const int number = std::stoi(s[2], &used);
      // stoi stops at the first character that is no digit: "12x" gives 12 with 2 of 3 characters
      // used, so it is refused.
      if (used == s[2].size()) r.pieceNumber = number;
    } catch (const std::exception&) {
    }
    // Keeps the rule that a piece call has a number; answer() dereferences it without a check.
    if (!r.pieceNumber) r.call = ServiceCall::unknown;
  }
  return r;
}

// The reply before it is handed to httplib. With body and contentType both empty, handle() sets no
// content, as the 204 reply needs.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

Reply jsonReply(int status, const json& body) { return Reply{status, body.dump()}; }
Reply codeReply(int status, const char* code) { return jsonReply(status, json{{"code", code}}); }

}  // namespace

// What the server's threads and the test's calls work on together. The helpers that read or change
// the records expect the caller to hold mutex; handle() takes it around takeFault() and answer().
struct ServiceDouble::State {
  struct Device {
    std::optional<std::string> email;
    bool valid = true;
  };
  // What a code is worth: exchange turns it into a Device entry and removes the code.
  struct Grant {
    std::string deviceKey;
    std::optional<std::string> email;
  };
  // A fault with the number of requests it has hit so far, which takeFault() compares with its
  // limit.
  struct ScriptedFault {
    ServiceCall call;
    Fault fault;
    int used = 0;
  };

  // Guards closing and the fields from faults down.
  mutable std::mutex mutex;
  // Signalled when a request is logged, when one begins to be held, and when held ones are
  // released.
  std::condition_variable changed;
  // 0 until the first bind picks a port; after that it is kept, so listening again uses the same
  // address.
  int port = 0;
  std::unique_ptr<httplib::Server> server;  // guarded by listenMutex
  std::thread listener;
  std::mutex listenMutex;
  bool closing = false;

  std::vector<ScriptedFault> faults;
  // A generation for each call. A held request waits for its number to change, so a release frees
  // those waiting now and not those that arrive later.
  std::map<ServiceCall, std::uint64_t> releases;
  // How many requests are waiting at this moment, not how many ever were.
  std::map<ServiceCall, int> held;
  std::map<std::string, Grant> codes;
  std::map<std::string, Device> devices;
  std::map<std::string, DoubleMeeting> meetings;
  std::map<std::string, std::string> storageSignatures;  // meeting id -> signature
  std::vector<SeenRequest> seen;
  std::vector<std::string> violations;
  bool videoAllowed = true;
  int nextMeeting = 1;

  void violation(const SeenRequest& request, const std::string& what) {
    violations.push_back(std::string(nameOf(request.call)) + " " + request.target + ": " + what);
  }

  // The first scripted fault for this call, used up by one; nothing when none applies.
  std::optional<Fault> takeFault(const Route& r, const std::set<int>& numbers) {
    // Faults are tried in the order they were scripted. Two one-time faults for the same call
    // therefore hit its first and second request.
    for (auto& scripted : faults) {
      if (scripted.call != r.call) continue;
      const Fault& f = scripted.fault;
      // A limit of 0 means no limit. With a limit of 2, the third request finds used at 2 and
      // moves on to the next fault.
      if (f.times != 0 && scripted.used >= f.times) continue;
      if (f.meetingId && *f.meetingId != r.meetingId) continue;
      if (f.pieceNumber) {
        // An upload has one number of its own. A chunkUrls request matches when the wanted number
        // is among those it asks for: a fault on 3 hits a request for 2 and 3.
        const bool matches = r.pieceNumber ? *r.pieceNumber == *f.pieceNumber
                                           : numbers.count(*f.pieceNumber) > 0;
        if (!matches) continue;
      }
      ++scripted.used;
      return f;
    }
    return std::nullopt;
  }

  // Has three outcomes: nothing without the header, an empty text for another scheme, else the
  // key. Callers report only the first as a missing key.
  std::optional<std::string> bearer(const SeenRequest& request) const {
    const auto value = request.header("authorization");
    if (!value) return std::nullopt;
    const std::string prefix = "Bearer ";
    if (value->rfind(prefix, 0) != 0) return std::string();
    return value->substr(prefix.size());
  }

  void expectNoBody(const SeenRequest& request) {
    if (!request.body.empty()) violation(request, "a body where the call takes none");
    if (request.header("content-type")) violation(request, "a Content-Type without a body");
    if (request.method == "POST" || request.method == "PUT") {
      // A POST or PUT without a body has to state a length of 0; a GET or DELETE may leave the
      // header out.
      if (request.header("content-length").value_or("") != "0") {
        violation(request, "a bodiless " + request.method + " without Content-Length: 0");
      }
    }
  }

  // The body as a JSON object with exactly these keys (the optional ones may be left out).
  std::optional<json> expectObject(const SeenRequest& request, const std::set<std::string>& required,
                                   const std::set<std::string>& optional) {
    if (request.header("content-type").value_or("") != "application/json") {
      violation(request, "a JSON body without Content-Type application/json");
    }
    // With exceptions turned off, bad JSON gives a discarded value, which the next check turns
    // into a violation instead of a throw.
    json body = json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
      violation(request, "a body that is not a JSON object");
      return std::nullopt;
    }
    // Missing and extra keys are recorded, but the body is still returned. Nothing comes back only
    // when the body is no JSON object.
    for (const auto& key : required) {
      if (!body.contains(key)) violation(request, "the body lacks \"" + key + "\"");
    }
    for (const auto& [key, value] : body.items()) {
      if (required.count(key) == 0 && optional.count(key) == 0) {
        violation(request, "the body has the extra key \"" + key + "\"");
      }
    }
    return body;
  }

  void expectType(const SeenRequest& request, const json& body, const char* key, bool isString) {
    // An absent key passes, since expectObject() has already reported a required one.
    if (!body.contains(key)) return;
    const bool ok = isString ? body[key].is_string() : body[key].is_boolean();
    if (!ok) violation(request, std::string("\"") + key + "\" has the wrong type");
  }

  // The device that the request's key names; a violation when a key is missing.
  std::optional<std::string> deviceOf(const SeenRequest& request, bool keyOptional = false) {
    // A key that is unknown or revoked gives nothing too, but is no violation: a client may hold
    // one without breaking the protocol, and the caller then answers 401.
    const auto key = bearer(request);
    if (!key) {
      if (!keyOptional) violation(request, "no device key");
      return std::nullopt;
    }
    const auto device = devices.find(*key);
    if (device == devices.end() || !device->second.valid) return std::nullopt;
    return *key;
  }

  // Runs with mutex held, so a request's checks, its state change and its reply form one step for
  // other threads. base is the address that the upload URLs start with.
  Reply answer(const Route& r, const SeenRequest& request, const std::string& base) {
    switch (r.call) {
      case ServiceCall::deviceMe: {
        expectNoBody(request);
        // The key is optional here: asking without one gets 401 but leaves no violation.
        const auto device = deviceOf(request, true);
        if (!device) return codeReply(401, "unauthorized");
        json account = json::object();
        // A device without an email gets an empty account object rather than a null value.
        if (const auto& email = devices[*device].email) account["email"] = *email;
        return jsonReply(200, json{{"account", account}});
      }
      case ServiceCall::exchange: {
        if (request.header("authorization")) violation(request, "a key on the code exchange");
        const auto body = expectObject(request, {"code", "state"}, {});
        if (!body) return codeReply(400, "bad_request");
        expectType(request, *body, "code", true);
        expectType(request, *body, "state", true);
        // A missing or non-string code becomes the empty text and goes through the normal lookup.
        const auto code = body->value("code", json()).is_string() ? (*body)["code"].get<std::string>()
                                                                  : std::string();
        const auto grant = codes.find(code);
        if (grant == codes.end()) return codeReply(400, "invalid_code");
        // Copied before the erase, which would leave a reference dangling. Erasing makes a code
        // work once; a second exchange gets invalid_code.
        const Grant g = grant->second;
        codes.erase(grant);
        devices[g.deviceKey] = Device{g.email, true};
        json account = json::object();
        if (g.email) account["email"] = *g.email;
        return jsonReply(200, json{{"deviceToken", g.deviceKey}, {"account", account}});
      }
      case ServiceCall::disconnect: {
        expectNoBody(request);
        const auto device = deviceOf(request);
        if (!device) return codeReply(401, "unauthorized");
        // The entry stays in the map marked invalid, so the next request with this key gets 401.
        devices[*device].valid = false;
        return Reply{204, "", ""};
      }
      case ServiceCall::createMeeting: {
        // Key and body are both examined before either can end the call, so a refused request
        // still has its body faults recorded.
        const auto device = deviceOf(request);
        const auto body =
            expectObject(request, {"title", "startedBy", "video"}, {"source", "language"});
        if (!device) return codeReply(401, "unauthorized");
        if (!body) return codeReply(400, "bad_request");
        expectType(request, *body, "title", true);
        expectType(request, *body, "startedBy", true);
        expectType(request, *body, "video", false);
        expectType(request, *body, "source", true);
        expectType(request, *body, "language", true);
        DoubleMeeting m;
        m.id = "meeting-" + std::to_string(nextMeeting++);
        m.recordingKey = randomToken("rk-");
        m.deviceKey = *device;
        m.title = body->value("title", std::string());
        m.startedBy = body->value("startedBy", std::string());
        // Both sides must agree: a client asking for video while it is not allowed gets false in
        // the reply. A body without the key counts as asking for it.
        m.video = body->value("video", true) && videoAllowed;
        if (body->contains("source") && (*body)["source"].is_string()) m.source = (*body)["source"];
        if (body->contains("language") && (*body)["language"].is_string()) {
          m.language = (*body)["language"];
        }
        meetings[m.id] = m;
        // Uploads are authorised by this signature in the URL, separate from the recording key,
        // which a piece upload must not carry.
        storageSignatures[m.id] = randomToken("sig-");
        return jsonReply(200, json{{"meetingId", m.id}, {"key", m.recordingKey},
                                   {"video", m.video}, {"title", m.title}});
      }
      case ServiceCall::openRecordings: {
        expectNoBody(request);
        const auto device = deviceOf(request);
        if (!device) return codeReply(401, "unauthorized");
        json list = json::array();
        for (const auto& [id, m] : meetings) {
          // Lists what this device has left open; meetings of other devices and closed ones are
          // passed over.
          if (m.deviceKey != *device || m.finished || m.abandoned || m.discarded) continue;
          list.push_back(
              json{{"meetingId", id}, {"idleSeconds", m.idleSeconds}, {"hasChunks", !m.pieces.empty()}});
        }
        return jsonReply(200, json{{"recordings", list}});
      }
      case ServiceCall::abandon: {
        const auto device = deviceOf(request);
        const auto body = expectObject(request, {}, {});
        if (!device) return codeReply(401, "unauthorized");
        if (body && !body->empty()) violation(request, "abandon takes the empty object");
        const auto m = meetings.find(r.meetingId);
        if (m == meetings.end()) return codeReply(404, "not_found");
        // finished is set as well, so later chunkUrls and finish calls with the recording key get
        // 409.
        m->second.abandoned = true;
        m->second.finished = true;
        return jsonReply(200, json{{"status", "abandoned"}});
      }
      case ServiceCall::status:
      case ServiceCall::heartbeat:
      case ServiceCall::chunkUrls:
      case ServiceCall::finish:
      case ServiceCall::discard:
        return recordingAnswer(r, request, base);
      case ServiceCall::piece: {
        if (request.header("authorization")) violation(request, "a key on a piece upload");
        if (request.header("content-type")) violation(request, "a Content-Type on a piece upload");
        const auto m = meetings.find(r.meetingId);
        const auto signature = storageSignatures.find(r.meetingId);
        // The query with its question mark, or nothing: without one, find gives npos and min turns
        // that into the end of the target. The whole query has to equal the signature part, so an
        // extra parameter is refused.
        const std::string query = request.target.substr(std::min(request.target.size(),
                                                                 request.target.find('?')));
        if (m == meetings.end() || signature == storageSignatures.end() ||
            query != "?sig=" + signature->second) {
          return Reply{403, "<Error>AccessDenied</Error>", "application/xml"};
        }
        // A repeated upload replaces the earlier bytes, so a retry does not add a second piece.
        m->second.pieces[*r.pieceNumber] = request.body;
        return Reply{200, "", ""};
      }
      case ServiceCall::unknown:
        violation(request, "no such call");
        return codeReply(404, "not_found");
    }
    return codeReply(404, "not_found");
  }

  // Answers the five calls made with a meeting's recording key. The form of the request is checked
  // before the key is judged, so a request answered 401 can still add violations.
  Reply recordingAnswer(const Route& r, const SeenRequest& request, const std::string& base) {
    const auto key = bearer(request);
    if (!key) violation(request, "no recording key");
    const auto found = meetings.find(r.meetingId);
    if (found == meetings.end()) {
      // The rule that these calls take no body holds for an unknown meeting too, so it is checked
      // before the 404.
      if (r.call == ServiceCall::status || r.call == ServiceCall::heartbeat ||
          r.call == ServiceCall::discard) {
        expectNoBody(request);
      }
      return codeReply(404, "not_found");
    }
    DoubleMeeting& m = found->second;
    // A revoked key is still stored in the meeting, so a matching text alone is not enough.
    const bool keyOk = key && *key == m.recordingKey && !m.keyRevoked;
    // Shared by status and heartbeat; it reads the meeting when called, so it shows the flags as
    // they stand then.
    auto flags = [&m] {
      return json{{"finished", m.finished}, {"stopped", m.stopped}, {"stopRequested", m.stopRequested}};
    };
    switch (r.call) {
      case ServiceCall::status: {
        expectNoBody(request);
        if (!keyOk) return codeReply(401, "unauthorized");
        json reply = flags();
        json uploaded = json::array();
        for (const auto& [number, bytes] : m.pieces) uploaded.push_back(number);
        reply["uploaded"] = uploaded;
        return jsonReply(200, reply);
      }
      case ServiceCall::heartbeat:
        expectNoBody(request);
        if (!keyOk) return codeReply(401, "unauthorized");
        ++m.heartbeats;
        return jsonReply(200, flags());
      case ServiceCall::chunkUrls: {
        const auto body = expectObject(request, {"numbers"}, {});
        if (!keyOk) return codeReply(401, "unauthorized");
        if (!body || !(*body)["numbers"].is_array()) return codeReply(400, "bad_request");
        // Checked before the loop, so a finished meeting takes no more asked numbers.
        if (m.finished) return codeReply(409, "already_finished");
        json urls = json::array();
        for (const auto& number : (*body)["numbers"]) {
          if (!number.is_number_integer()) {
            violation(request, "a piece number that is not an integer");
            // Only the bad entry is dropped; the other numbers still get their URLs.
            continue;
          }
          const int n = number.get<int>();
          // finish() counts a number asked for here as owed, even when its upload never arrives.
          m.asked.insert(n);
          // The id is encoded as one path segment, which splitPath() decodes again when the upload
          // comes in.
          urls.push_back(json{{"number", n},
                              {"url", base + "/storage/" + platform::encodePathSegment(m.id) + "/" +
                                          std::to_string(n) + "?sig=" + storageSignatures[m.id]}});
        }
        return jsonReply(200, json{{"urls", urls}});
      }
      case ServiceCall::finish: {
        bool allowMissing = false;
        // The call has two forms: no body at all, or an object whose allowMissing is true.
        if (request.body.empty()) {
          expectNoBody(request);
        } else if (const auto body = expectObject(request, {"allowMissing"}, {})) {
          if ((*body)["allowMissing"] != json(true)) {
            violation(request, "\"allowMissing\" is sent only as true");
          }
          allowMissing = true;
        }
        if (!keyOk) return codeReply(401, "unauthorized");
        if (m.finished) return codeReply(409, "already_finished");
        // Pieces count from 1 up to the highest number uploaded or asked for. With 1, 2 and 4
        // uploaded and 5 asked for, highest is 5 and missing is 3 and 5. With neither, highest
        // stays 0 and nothing is missing.
        int highest = 0;
        if (!m.pieces.empty()) highest = m.pieces.rbegin()->first;
        if (!m.asked.empty()) highest = std::max(highest, *m.asked.rbegin());
        json missing = json::array();
        for (int n = 1; n <= highest; ++n) {
          if (m.pieces.count(n) == 0) missing.push_back(n);
        }
        // A refusal leaves the meeting open, so the client can upload the listed pieces and call
        // again.
        if (!missing.empty() && !allowMissing) {
          return jsonReply(409, json{{"code", "missing_chunks"}, {"missing", missing}});
        }
        m.finished = true;
        m.finishedWithAllowMissing = allowMissing;
        return jsonReply(200, json{{"status", "finished"}});
      }
      case ServiceCall::discard:
        expectNoBody(request);
        if (!keyOk) return codeReply(401, "unauthorized");
        // finished is not checked first, so a repeated discard, or one after finish, gets the same
        // 200.
        m.discarded = true;
        m.finished = true;
        return jsonReply(200, json{{"status", "discarded"}});
      default:
        return codeReply(404, "not_found");
    }
  }

  // Runs on httplib's threads, possibly several at once. The mutex is taken for short stretches,
  // and a scripted delay or hold does not block other requests.
  void handle(const httplib::Request& req, httplib::Response& res) {
    SeenRequest request;
    request.method = req.method;
    request.target = req.target;
    for (const auto& [name, value] : req.headers) {
      // Headers httplib adds for its own bookkeeping are not what the client sent.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
          name == "LOCAL_PORT") {
        continue;
      }
      request.headers.emplace(lower(name), value);
    }
    request.body = req.body;
    const std::string path = req.target.substr(0, req.target.find('?'));
    const Route r = route(req.method, splitPath(path));
    request.call = r.call;
    request.meetingId = r.meetingId;

    std::set<int> askedNumbers;
    if (r.call == ServiceCall::chunkUrls) {
      // The numbers are needed before answer() runs, because a fault can be tied to one of them.
      // Bad input is passed over silently here.
      const json body = json::parse(req.body, nullptr, false);
      if (body.is_object() && body.contains("numbers") && body["numbers"].is_array()) {
        for (const auto& n : body["numbers"]) {
          if (n.is_number_integer()) askedNumbers.insert(n.get<int>());
        }
      }
    }
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex);
      // Logged before a fault takes effect, so requests() shows a request even if its reply is
      // delayed, replaced or cut. Taking the fault under the same lock makes faults go out in the
      // order of the log.
      seen.push_back(request);
      fault = takeFault(r, askedNumbers);
    }
    changed.notify_all();
    if (fault && fault->delay.count() > 0) std::this_thread::sleep_for(fault->delay);
    if (fault && fault->hold) {
      std::unique_lock lock(mutex);
      // Read under the lock that the wait gives up, so no release can slip in between. If it reads
      // 4, a release makes it 5 and the wait ends; a request arriving after that reads 5 and is
      // held in turn.
      const std::uint64_t generation = releases[r.call];
      ++held[r.call];
      changed.notify_all();
      changed.wait(lock, [&] { return closing || releases[r.call] != generation; });
      --held[r.call];
    }
    Reply reply;
    // A scripted status stands in for answer(), so the state does not change and no violations are
    // recorded. A fault that only delays or holds still gets the real answer afterwards.
    if (fault && fault->status) {
      reply = Reply{*fault->status, fault->body.value_or(""), fault->contentType};
    } else {
      std::lock_guard lock(mutex);
      reply = answer(r, request, "http://127.0.0.1:" + std::to_string(port));
    }
    res.status = reply.status;
    if (fault) {
      for (const auto& [name, value] : fault->headers) res.set_header(name, value);
    }
    // A length of at least 16 is promised, so the cut shows even when the reply has no body.
    // Without a scripted status, answer() has run by now: the client sees a failure although the
    // service made the change.
    if (fault && fault->cutAfterHeaders) {
      // Headers promise a body that never comes: the connection closes after them.
      res.set_content_provider(
          std::max<std::size_t>(reply.body.size(), 16), reply.contentType,
          [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
    }
    if (!reply.body.empty() || !reply.contentType.empty()) {
      res.set_content(reply.body, reply.contentType.empty() ? "text/plain" : reply.contentType);
    }
  }

  void listen() {
    // Held until the server runs, so unlisten() on another thread cannot meet a half-made server.
    std::lock_guard lock(listenMutex);
    auto svr = std::make_unique<httplib::Server>();
    // One request a connection, so no server thread sits waiting on an idle connection when
    // unlisten() stops the server.
    svr->set_keep_alive_max_count(1);
    svr->set_read_timeout(5, 0);
    auto handler = [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); };
    // Unlike a dot, this class also matches line breaks, so odd paths reach handle() as well and
    // are judged by route().
    const std::string all = "[\\s\\S]*";
    svr->Get(all, handler);
    svr->Post(all, handler);
    svr->Put(all, handler);
    svr->Delete(all, handler);
    svr->Patch(all, handler);
    // The first call may let the system choose. A later one binds the port kept from then, so
    // addresses given to clients stay good.
    if (port == 0) {
      port = svr->bind_to_any_port("127.0.0.1");
      if (port <= 0) throw std::runtime_error("the service double found no free port");
    } else if (!svr->bind_to_port("127.0.0.1", port)) {
      throw std::runtime_error("the service double could not listen on port " + std::to_string(port));
    }
    // Binding already puts the socket into the listening state, so it can be found here before the
    // accept loop starts.
    widenBacklog(port);
    // The thread uses a plain pointer while server owns the object; unlisten() joins the thread
    // before it resets server.
    httplib::Server* raw = svr.get();
    server = std::move(svr);
    listener = std::thread([raw] { raw->listen_after_bind(); });
    // stop() before the loop runs would be lost, and the loop would then run for ever.
    while (!raw->is_running()) std::this_thread::yield();
  }

  // Stops the server but keeps port and records, so listen() can follow. With finalClose, holds
  // let go at once from then on.
  void unlisten(bool finalClose) {
    {
      std::lock_guard lock(mutex);
      if (finalClose) closing = true;
      // Held replies go, so the server's threads can end.
      for (auto& [call, generation] : releases) ++generation;
      // Covers scripted calls that have no entry in releases yet. A number may rise more than
      // once, which does no harm: waiting requests look only for a change.
      for (const auto& scripted : faults) ++releases[scripted.call];
    }
    changed.notify_all();
    // mutex is free again by this point. Server threads need it to finish their replies, so
    // joining while holding it would deadlock.
    std::lock_guard lock(listenMutex);
    if (!server) return;
    server->stop();
    if (listener.joinable()) listener.join();
    server.reset();
  }
};

// The name must be given in lower case, as handle() stored it.
std::optional<std::string> SeenRequest::header(const std::string& lowerName) const {
  const auto it = headers.find(lowerName);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

const char* nameOf(ServiceCall call) {
  switch (call) {
    case ServiceCall::deviceMe: return "GET devices/me";
    case ServiceCall::exchange: return "exchange";
    case ServiceCall::disconnect: return "DELETE devices/me";
    case ServiceCall::createMeeting: return "create meeting";
    case ServiceCall::openRecordings: return "open recordings";
    case ServiceCall::abandon: return "abandon";
    case ServiceCall::status: return "status";
    case ServiceCall::heartbeat: return "heartbeat";
    case ServiceCall::chunkUrls: return "chunk-urls";
    case ServiceCall::finish: return "finish";
    case ServiceCall::discard: return "discard";
    case ServiceCall::piece: return "piece";
    case ServiceCall::unknown: return "unknown";
  }
  return "unknown";
}

ServiceDouble::ServiceDouble(int port) : state_(std::make_shared<State>()) {
  state_->port = port;
  state_->listen();
}

// Waits for the listener thread to end, so no handler is left using the state when it goes.
ServiceDouble::~ServiceDouble() { state_->unlisten(true); }

int ServiceDouble::port() const { return state_->port; }

std::string ServiceDouble::baseAddress() const {
  return "http://127.0.0.1:" + std::to_string(state_->port);
}

void ServiceDouble::stopListening() { state_->unlisten(false); }

void ServiceDouble::startListening() {
  {
    // The lock is let go before listen(), which takes the same mutex; keeping it would deadlock. A
    // call while already listening does nothing.
    std::lock_guard lock(state_->listenMutex);
    if (state_->server) return;
  }
  state_->listen();
}

void ServiceDouble::script(ServiceCall call, Fault fault) {
  std::lock_guard lock(state_->mutex);
  // Added at the end, so an earlier fault for the same call goes first until it is used up.
  state_->faults.push_back({call, std::move(fault), 0});
}

void ServiceDouble::clearFaults() {
  std::lock_guard lock(state_->mutex);
  // Requests already held keep waiting: they have their own copy of the fault and need release().
  state_->faults.clear();
}

void ServiceDouble::release(ServiceCall call) {
  {
    std::lock_guard lock(state_->mutex);
    // Frees what is waiting now. A release sent before a request is held does not count for it, so
    // a test calls waitUntilHeld() first.
    ++state_->releases[call];
  }
  state_->changed.notify_all();
}

void ServiceDouble::releaseAll() {
  {
    std::lock_guard lock(state_->mutex);
    // Relies on unknown being the last value; a call added after it would not be released.
    for (int c = 0; c <= static_cast<int>(ServiceCall::unknown); ++c) {
      ++state_->releases[static_cast<ServiceCall>(c)];
    }
  }
  state_->changed.notify_all();
}

bool ServiceDouble::waitUntilHeld(ServiceCall call, int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  // Gives false when the limit passes first. More requests than count also satisfy it.
  return state_->changed.wait_for(lock, limit, [&] { return state_->held[call] >= count; });
}

void ServiceDouble::grantCode(const std::string& code, const std::string& deviceKey,
                              std::optional<std::string> email) {
  std::lock_guard lock(state_->mutex);
  // Granting the same code again replaces the earlier grant.
  state_->codes[code] = State::Grant{deviceKey, std::move(email)};
}

void ServiceDouble::revokeDeviceKey(const std::string& deviceKey) {
  std::lock_guard lock(state_->mutex);
  state_->devices[deviceKey].valid = false;
}

bool ServiceDouble::deviceKeyValid(const std::string& deviceKey) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->devices.find(deviceKey);
  return it != state_->devices.end() && it->second.valid;
}

void ServiceDouble::setEmail(const std::string& deviceKey, std::optional<std::string> email) {
  std::lock_guard lock(state_->mutex);
  // Makes the device when the key is new, valid from the start, so a test can have a connected
  // device without a code exchange.
  auto& device = state_->devices[deviceKey];
  device.email = std::move(email);
}

void ServiceDouble::setVideoAllowed(bool allowed) {
  std::lock_guard lock(state_->mutex);
  // Affects meetings created by clients from now on; addMeeting() takes its own video value.
  state_->videoAllowed = allowed;
}

DoubleMeeting ServiceDouble::addMeeting(const std::string& id, bool video,
                                        const std::string& deviceKey) {
  std::lock_guard lock(state_->mutex);
  DoubleMeeting m;
  m.id = id;
  m.recordingKey = randomToken("rk-");
  m.deviceKey = deviceKey;
  m.video = video;
  m.startedBy = "site";
  // A meeting with the same id is replaced, and its old recording key and signature stop working.
  state_->meetings[id] = m;
  state_->storageSignatures[id] = randomToken("sig-");
  return m;
}

std::optional<DoubleMeeting> ServiceDouble::meeting(const std::string& id) const {
  std::lock_guard lock(state_->mutex);
  const auto it = state_->meetings.find(id);
  if (it == state_->meetings.end()) return std::nullopt;
  // A copy, which does not follow later requests; ask again to see their effect.
  return it->second;
}

std::vector<DoubleMeeting> ServiceDouble::meetings() const {
  std::lock_guard lock(state_->mutex);
  std::vector<DoubleMeeting> all;
  for (const auto& [id, m] : state_->meetings) all.push_back(m);
  return all;
}

void ServiceDouble::setFlags(const std::string& id, std::optional<bool> finished,
                             std::optional<bool> stopped, std::optional<bool> stopRequested) {
  std::lock_guard lock(state_->mutex);
  // at() throws std::out_of_range for an unknown id, where meeting() returns nothing. A flag
  // passed as nullopt keeps its value.
  auto& m = state_->meetings.at(id);
  if (finished) m.finished = *finished;
  if (stopped) m.stopped = *stopped;
  if (stopRequested) m.stopRequested = *stopRequested;
}

void ServiceDouble::setIdleSeconds(const std::string& id, double seconds) {
  std::lock_guard lock(state_->mutex);
  state_->meetings.at(id).idleSeconds = seconds;
}

void ServiceDouble::revokeRecordingKey(const std::string& id) {
  std::lock_guard lock(state_->mutex);
  // Calls with the recording key then get 401, while piece uploads go by their signature and still
  // succeed.
  state_->meetings.at(id).keyRevoked = true;
}

void ServiceDouble::losePiece(const std::string& id, int number) {
  std::lock_guard lock(state_->mutex);
  // The number stays among those asked for. If a client asked for 1 to 3 and uploaded them, losing
  // 3 makes finish report 3 as missing.
  state_->meetings.at(id).pieces.erase(number);
}

std::vector<SeenRequest> ServiceDouble::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->seen;
}

std::vector<SeenRequest> ServiceDouble::requests(ServiceCall call) const {
  std::lock_guard lock(state_->mutex);
  std::vector<SeenRequest> matching;
  for (const auto& request : state_->seen) {
    if (request.call == call) matching.push_back(request);
  }
  return matching;
}

int ServiceDouble::count(ServiceCall call) const {
  return static_cast<int>(requests(call).size());
}

std::vector<std::string> ServiceDouble::violations() const {
  std::lock_guard lock(state_->mutex);
  return state_->violations;
}

void ServiceDouble::clearRecord() {
  std::lock_guard lock(state_->mutex);
  // Clears the log and the violations; meetings, devices and scripted faults stay, so a test can
  // count afresh midway.
  state_->seen.clear();
  state_->violations.clear();
}

}  // namespace pindrel::testing
