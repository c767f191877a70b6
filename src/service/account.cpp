/*
 * Holds the device key in memory, obtains it through a round trip in the browser, and makes the
 * calls that need it. connect() stores a state token, handleConnected() exchanges a link's code
 * only when the link carries that token, and exchangeEnded() takes over key, server and e-mail
 * address. Replies that change these fields pass through onMain(), so they are applied on the main
 * loop and the fields need no lock. refresh() and createMeeting() forget the key on a revoked
 * answer only if it is still the one they sent. A creation with a deadline races its reply against
 * a timer, and a late reply goes to a LateMeeting.
 */
#include "service/account.h"

#include <cstdlib>

#include "platform/runtime/check.h"
#include "platform/runtime/uuid.h"
#include "platform/net/http.h"
#include "platform/desktop/keychain.h"

namespace pindrel::service {
namespace {

using recording::Log;

constexpr const char* kRevokedReason = "the key was revoked on the site";
// refresh() sends GET here and disconnect() sends DELETE.
constexpr const char* kDevicesMe = "/api/desktop/devices/me";
// POST creates a meeting, GET lists the open recordings, and abandon() builds its longer path on
// this one.
constexpr const char* kRecordings = "/api/desktop/devices/recordings";
// The connect page's device name when the computer has none.
constexpr const char* kUnnamedComputer = "Linux";

// Absent, null and wrongly typed fields all give nothing, so a malformed reply reads like an
// incomplete one. The type is checked first because get<std::string>() throws on a mismatch.
std::optional<std::string> stringField(const Reply& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> accountEmail(const Reply& reply) {
  if (!reply.is_object()) return std::nullopt;
  const auto account = reply.find("account");
  if (account == reply.end() || !account->is_object()) return std::nullopt;
  return stringField(*account, "email");
}

std::optional<std::string> firstValue(const std::vector<platform::QueryItem>& items,
                                      const std::string& name) {
  // With a repeated name the first item decides, and later ones are ignored.
  for (const auto& item : items) {
    if (item.name == name) return item.value;
  }
  return std::nullopt;
}

// The length of the white-space code point that starts `text` at `at`, or 0.
std::size_t whitespaceAt(const std::string& text, std::size_t at) {
  // Plain char may be signed; without the cast a byte such as 0xE2 could turn negative and fail
  // the comparisons below.
  const auto c = static_cast<unsigned char>(text[at]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // compare() stops at the end of the text, so a sequence cut off there simply does not match.
  auto is = [&](std::string_view sequence) { return text.compare(at, sequence.size(), sequence) == 0; };
  for (const std::string_view sequence :
       {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
        "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (is(sequence)) return sequence.size();
  }
  // U+2000 to U+200A
  if (at + 2 < text.size() && c == 0xE2 && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      static_cast<unsigned char>(text[at + 2]) <= 0x8A) {
    return 3;
  }
  return 0;
}

}  // namespace

// ---- LateMeeting ---------------------------------------------------------------------------

void LateMeeting::onResult(Deliver deliver) {
  deliver_ = std::move(deliver);
  deliverIfReady();
}

// The first result stays; later ones are ignored.
void LateMeeting::fulfil(Outcome<Meeting> result) {
  if (result_) return;
  result_ = std::move(result);
  deliverIfReady();
}

// Called from both onResult() and fulfil(), so callback and result may come in either order;
// whichever completes the pair triggers the delivery.
void LateMeeting::deliverIfReady() {
  if (delivered_ || !result_ || !deliver_) return;
  delivered_ = true;
  // The task owns the callback and a copy of the result, so this object may be gone by the time it
  // runs. Posting also keeps the callback from running inside onResult() or fulfil().
  mainLoop_.post([deliver = std::move(deliver_), result = *result_] { deliver(result); });
  deliver_ = nullptr;
}

// ---- helpers ---------------------------------------------------------------------------------

std::string makeStateToken(const std::string& firstUuid, const std::string& secondUuid) {
  std::string token;
  for (const char c : firstUuid) {
    if (c != '-') token.push_back(c);
  }
  // A UUID text has 36 characters, 4 of them "-", which leaves 32; the second's first 8 end just
  // before its first "-", so the total is 32 + 8 = 40 with no "-" in it.
  return token + secondUuid.substr(0, 8);
}

// One forward pass finds both ends, since UTF-8 white space is hard to recognise backwards. For "
// a b " start becomes 1; after "a" end is 2, the inner space moves only `at`, after "b" end is 4,
// and substr(1, 3) gives "a b". Text of white space alone leaves end equal to start and gives "".
std::string trimWhitespace(const std::string& text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t n = whitespaceAt(text, start);
    if (n == 0) break;
    start += n;
  }
  // From the end: find the last position after which only white space follows.
  std::size_t end = start;
  std::size_t at = start;
  while (at < text.size()) {
    const std::size_t n = whitespaceAt(text, at);
    if (n == 0) {
      // Stepping by single bytes through a longer character is harmless in valid UTF-8: its
      // continuation bytes never equal the first byte of a white-space sequence.
      ++at;
      end = at;
    } else {
      at += n;
    }
  }
  return text.substr(start, end - start);
}

// ---- Account -------------------------------------------------------------------------------

bool Account::testMode() {
  static const bool on = std::getenv("PINDREL_ACCOUNT_TEST") != nullptr;
  return on;
}

// Starts from the host's current server and replaces it with the stored one only if that is
// allowed. In test mode the settings have their own names, such as "test.accountServer", so the
// normal ones stay untouched.
Account::Account(Parts parts) : parts_(parts) {
  const auto stored = parts_.defaults.stringValue(serverKey());
  server_ = parts_.host.current();
  if (stored) {
    // The stored server once came from outside: it must pass the same check as a link's.
    if (common::UploadTarget::allowed(common::trimSlashes(*stored), parts_.host)) {
      server_ = *stored;
    } else {
      log("Pindrel account: stored server " + Log::quoted(*stored) + " is not Pindrel — using " +
          server_);
    }
  }
  token_ = parts_.keychain.load();
  // The address is shown only with a key; one left in the settings without a key must not look
  // like a connection.
  if (token_) email_.set(parts_.defaults.stringValue(emailKey()));
}

Account::~Account() { *alive_ = false; }

// The returned completion may run on the HTTP session's thread, so it touches only the loop
// pointer and its own captures. The test for a living account waits until the main loop, the
// thread that also destroys the account, so the account cannot go between the test and the start
// of `apply`.
DeviceApi::Done Account::onMain(std::function<void(Outcome<Reply>)> apply) {
  return [loop = &parts_.runtime.mainLoop(), alive = std::weak_ptr<bool>(alive_),
          apply = std::move(apply)](Outcome<Reply> result) {
    loop->post([alive, apply, result = std::move(result)] {
      const auto living = alive.lock();
      if (living && *living) apply(result);
    });
  };
}

void Account::connect() {
  // A new attempt replaces the token of an earlier one, so only the latest page's link can match.
  state_ = makeStateToken(platform::randomUuid(), platform::randomUuid());
  connecting_.set(true);
  // A held key belongs to server_, so the server may change here only when there is no key.
  if (!token_) server_ = parts_.host.current();
  const std::string resolved = parts_.host.resolve(server_);
  log("Connect to Pindrel: opening " + Log::quoted(resolved) + "/connect-app in the browser");
  std::string device = parts_.workspace.computerName();
  if (device.empty()) device = kUnnamedComputer;
  const auto page = parts_.host.address(server_, "/connect-app");
  const bool opened =
      page && parts_.workspace.open(page->appendingQueryItems({{"state", *state_}, {"device", device}}));
  if (!opened) {
    // No page means no link can come back: do not show a connection under way for ever.
    log("Connect to Pindrel: the connect page could not be opened");
    state_.reset();
    connecting_.set(false);
  }
}

void Account::handleConnected(const std::vector<platform::QueryItem>& items) {
  const auto code = firstValue(items, "code");
  const auto linkState = firstValue(items, "state");
  // Without an open attempt state_ is absent and the link is refused. An ignored link leaves
  // state_ alone, so the attempt can still be completed by the right one.
  if (!code || !linkState || !state_ || *linkState != *state_) {
    log("Connect to Pindrel: link ignored (state does not match — not started from this app)");
    return;
  }
  const std::string server = common::trimSlashes(firstValue(items, "server").value_or(server_));
  // Checked before the call below, because that call sends the code to this server.
  if (!common::UploadTarget::allowed(server, parts_.host)) {
    log("Connect to Pindrel: server " + Log::quoted(server) + " is not Pindrel — ignored");
    return;
  }
  // The token is spent before the exchange starts; opening the same link twice does not send a
  // second request. connecting_ stays true until exchangeEnded().
  state_.reset();
  parts_.api.call(server, "/api/desktop/devices/exchange", "POST", std::nullopt,
                  nlohmann::json{{"code", *code}, {"state", *linkState}},
                  onMain([this, server](Outcome<Reply> result) { exchangeEnded(result, server); }));
}

void Account::exchangeEnded(const Outcome<Reply>& result, const std::string& server) {
  std::optional<std::string> key;
  if (result.ok()) {
    key = stringField(result.value(), "deviceToken");
    // An empty key would count as connected, since isConnected() only asks whether token_ holds a
    // value.
    if (key && key->empty()) key.reset();
  }
  // A failed exchange ends the attempt but leaves a key and server already held as they were.
  if (!key) {
    const CallFailure failure =
        result.ok() ? CallFailure(AccountError::bad("no deviceToken")) : result.failure();
    connecting_.set(false);
    log("Connect to Pindrel failed: " + Log::quoted(describe(failure)));
    return;
  }
  const auto email = accountEmail(result.value());
  if (!parts_.keychain.save(*key)) {
    log("Connect to Pindrel: the device key could not be stored — connected until the app quits");
  }
  token_ = key;
  server_ = server;
  // "Pindrel" stands in when the reply has no address; refresh() replaces it once the service
  // sends one.
  email_.set(email.value_or("Pindrel"));
  parts_.defaults.set(serverKey(), server_);
  parts_.defaults.set(emailKey(), *email_.get());
  connecting_.set(false);
  log("Connected to Pindrel as " + Log::quoted(email.value_or("?")));
  // Taken out and cleared before the call, so the callback runs once and may itself set a new
  // onConnected without losing it.
  auto connected = std::move(onConnected);
  onConnected = nullptr;
  if (connected) connected();
}

void Account::disconnect() {
  // Copied first, because forget() clears token_ and the DELETE still has to carry the key.
  const auto key = token_;
  const std::string server = server_;
  forget("disconnected in the app");
  if (key) {
    // The local link is gone whatever the service hears.
    parts_.api.call(server, kDevicesMe, "DELETE", key, std::nullopt, [](Outcome<Reply>) {});
  }
}

// server_ and its stored setting are kept; only the key and the address go. The next connect()
// then starts from the host's current server, as no key is held.
void Account::forget(const std::string& reason) {
  parts_.keychain.remove();
  token_.reset();
  email_.set(std::nullopt);
  parts_.defaults.remove(emailKey());
  log("Pindrel account: not connected (" + reason + ")");
}

void Account::refresh() {
  if (!token_) return;
  const std::string sentKey = *token_;
  parts_.api.call(server_, kDevicesMe, "GET", sentKey, std::nullopt,
                  onMain([this, sentKey](Outcome<Reply> result) {
                    // An answer about a key no longer held says nothing about the current one.
                    if (token_ != sentKey) return;
                    if (!result.ok()) {
                      // Only a revoked key ends the connection. A transport error or a status such
                      // as 500 says nothing about the key, so it is kept.
                      if (isRevoked(result.failure())) forget(kRevokedReason);
                      return;
                    }
                    const auto email = accountEmail(result.value());
                    if (email && email_.get() != email) {
                      email_.set(email);
                      parts_.defaults.set(emailKey(), *email);
                    }
                  }));
}

void Account::presetForTest(std::string state, std::string server, bool connecting) {
  state_ = std::move(state);
  server_ = std::move(server);
  connecting_.set(connecting);
}

Outcome<Meeting> Account::meetingFrom(const Reply& reply, const std::string& server) {
  const auto meetingId = stringField(reply, "meetingId");
  const auto key = stringField(reply, "key");
  if (!meetingId || !key || key->empty()) return AccountError::bad("no meetingId/key");
  // A reply without a boolean "video" counts as true. Calling find() is fine here because
  // stringField() has already found two fields, so the reply is an object.
  bool video = true;
  if (const auto it = reply.find("video"); it != reply.end() && it->is_boolean()) {
    video = it->get<bool>();
  }
  std::optional<std::string> title;
  if (const auto text = stringField(reply, "title")) {
    std::string trimmed = trimWhitespace(*text);
    // A title of white space alone becomes no title: "  Standup " gives "Standup", "   " gives
    // none.
    if (!trimmed.empty()) title = std::move(trimmed);
  }
  return Meeting{common::UploadTarget{server, *meetingId, video}, *key, title};
}

std::vector<ServerRecording> Account::recordingsFrom(const Reply& reply) {
  std::vector<ServerRecording> list;
  if (!reply.is_object()) return list;
  const auto recordings = reply.find("recordings");
  if (recordings == reply.end() || !recordings->is_array()) return list;
  // One element that is not an object voids the whole list, while an object without a meetingId is
  // merely skipped below: [{"meetingId":"a"}, {}] gives one recording, [{"meetingId":"a"}, 5]
  // gives none.
  for (const auto& element : *recordings) {
    if (!element.is_object()) return {};
  }
  for (const auto& element : *recordings) {
    const auto meetingId = stringField(element, "meetingId");
    if (!meetingId) continue;
    ServerRecording recording{*meetingId};
    if (const auto it = element.find("idleSeconds"); it != element.end() && it->is_number()) {
      recording.idle = platform::secondsDuration(it->get<double>());
    }
    if (const auto it = element.find("hasChunks"); it != element.end() && it->is_boolean()) {
      recording.hasChunks = it->get<bool>();
    }
    list.push_back(std::move(recording));
  }
  return list;
}

void Account::createMeeting(MeetingRequest request, MeetingDone done) {
  if (!token_) {
    // Posted rather than called, so `done` does not run before this method has returned, just as
    // with a real request.
    parts_.runtime.mainLoop().post([done = std::move(done)] { done(AccountError::notConnected()); });
    return;
  }
  nlohmann::json body{{"title", request.title}, {"startedBy", request.startedBy}, {"video", request.video}};
  // Absent options are left out of the body instead of being sent as null.
  if (request.source) body["source"] = *request.source;
  if (request.language) body["language"] = *request.language;
  const std::string sentKey = *token_;
  parts_.api.call(server_, kRecordings, "POST", sentKey, body,
                  onMain([this, sentKey, done = std::move(done)](Outcome<Reply> result) {
                    if (!result.ok()) {
                      // A late 401 for a key replaced since must not drop the new one.
                      if (isRevoked(result.failure()) && token_ == sentKey) forget(kRevokedReason);
                      done(result.failure());
                      return;
                    }
                    done(meetingFrom(result.value(), server_));
                  }));
}

// Both callbacks run on the main loop and share `race`, whose `decided` lets `done` run at most
// once. With a limit of 3 s, a reply at 2 s delivers the meeting and the timer then does nothing.
// A reply at 5 s finds the race decided: `done` got the LateMeeting at 3 s, and the reply now
// fulfils it.
void Account::createMeeting(platform::Duration within, MeetingRequest request, RaceDone done) {
  PINDREL_DCHECK(within >= platform::Duration::zero(), "a deadline in the past");
  struct Race {
    bool decided = false;
    std::shared_ptr<LateMeeting> late;
    RaceDone done;
  };
  auto race = std::make_shared<Race>();
  race->late = std::make_shared<LateMeeting>(parts_.runtime.mainLoop());
  race->done = std::move(done);
  createMeeting(std::move(request), [race](Outcome<Meeting> result) {
    if (race->decided) {
      race->late->fulfil(std::move(result));
      return;
    }
    race->decided = true;
    if (result.ok()) {
      race->done(result.value(), nullptr);
    } else {
      race->done(std::nullopt, nullptr);
    }
  });
  parts_.runtime.mainLoop().postAfter(std::max(within, platform::Duration::zero()),
                                      [race, alive = std::weak_ptr<bool>(alive_)] {
                                        const auto living = alive.lock();
                                        // The timer does not go through onMain(), so it makes the
                                        // same test for a living account itself.
                                        if (!living || !*living || race->decided) return;
                                        race->decided = true;
                                        race->done(std::nullopt, race->late);
                                      });
}

void Account::activeRecordings(std::function<void(Outcome<std::vector<ServerRecording>>)> done) {
  if (!token_) {
    parts_.runtime.mainLoop().post([done = std::move(done)] { done(AccountError::notConnected()); });
    return;
  }
  parts_.api.call(server_, kRecordings, "GET", token_, std::nullopt,
                  onMain([done = std::move(done)](Outcome<Reply> result) {
                    // A revoked answer is only passed on here and in abandon(); neither clears the
                    // key.
                    if (!result.ok()) {
                      done(result.failure());
                      return;
                    }
                    done(recordingsFrom(result.value()));
                  }));
}

void Account::abandon(const std::string& meetingId, std::function<void(Outcome<std::string>)> done) {
  if (!token_) {
    parts_.runtime.mainLoop().post([done = std::move(done)] { done(AccountError::notConnected()); });
    return;
  }
  // The id comes from the service or a link: one path segment, whatever it holds.
  const std::string path =
      std::string(kRecordings) + "/" + platform::encodePathSegment(meetingId) + "/abandon";
  // The empty object makes the call send "{}" with a JSON content type; nullopt would send no
  // body.
  parts_.api.call(server_, path, "POST", token_, nlohmann::json::object(),
                  onMain([done = std::move(done)](Outcome<Reply> result) {
                    if (!result.ok()) {
                      done(result.failure());
                      return;
                    }
                    // A 2xx answer without a status text still counts as success and yields "?".
                    done(stringField(result.value(), "status").value_or("?"));
                  }));
}

}  // namespace pindrel::service
