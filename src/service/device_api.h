#pragma once
// The service's device API: every request a connected computer makes as itself (code exchange,
// account check, disconnect, meetings, open recordings, abandon) goes through DeviceApi::call,
// which builds the request, sends it and maps the answer.
//
// Threading: call() may be made from any thread and returns at once; its completion runs on the
// HTTP session's thread, or at once on the caller's thread when nothing could be sent.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "common/pindrel_host.h"
#include "platform/net/http.h"

namespace pindrel::service {

struct AccountError {
  enum class Case { refused, bad, http, notConnected, revoked };
  Case kind = Case::http;
  std::string text;  // refused: the service's code; bad: what was wrong
  int status = 0;    // http: the status, 0 without an HTTP answer

  static AccountError refused(std::string code) { return {Case::refused, std::move(code), 0}; }
  static AccountError bad(std::string what) { return {Case::bad, std::move(what), 0}; }
  static AccountError http(int status) { return {Case::http, {}, status}; }
  static AccountError notConnected() { return {Case::notConnected, {}, 0}; }
  static AccountError revoked() { return {Case::revoked, {}, 0}; }

  // "refused: CODE", "bad answer: WHAT", "HTTP N", "not connected", "device key revoked". The
  // texts carry the service's own words: log them through Log::quoted.
  std::string description() const;
  friend bool operator==(const AccountError&, const AccountError&) = default;
};

// A request body that cannot be written as JSON (text that is not UTF-8).
struct BodyEncodingError {
  std::string description;
};

using CallFailure = std::variant<AccountError, platform::TransportError, BodyEncodingError>;

// The failure's one-line description, as logs and callers show it.
std::string describe(const CallFailure& failure);
bool isRevoked(const CallFailure& failure);

// A value or the failure that took its place.
template <typename T>
class Outcome {
 public:
  Outcome(T value) : value_(std::move(value)) {}                // NOLINT: implicit by design
  Outcome(CallFailure failure) : failure_(std::move(failure)) {}  // NOLINT
  Outcome(AccountError failure) : failure_(CallFailure(std::move(failure))) {}  // NOLINT

  bool ok() const { return value_.has_value(); }
  const T& value() const { return *value_; }
  T& value() { return *value_; }
  const CallFailure& failure() const { return *failure_; }

 private:
  std::optional<T> value_;
  std::optional<CallFailure> failure_;
};

// The reply: the answer's JSON object, empty when it had none.
using Reply = nlohmann::json;

class DeviceApi {
 public:
  using Done = std::function<void(Outcome<Reply>)>;
  static constexpr auto kTimeout = std::chrono::seconds(20);

  DeviceApi(const common::PindrelHost& host, platform::HttpSession& session)
      : host_(host), session_(session) {}

  // `server` is resolved on every call; `path` begins with "/api/desktop/devices" and carries
  // any outside id already encoded as one path segment. `token` goes as a bearer key; `body` as
  // compact JSON with Content-Type application/json.
  void call(std::string_view server, std::string_view path, std::string method,
            std::optional<std::string> token, std::optional<nlohmann::json> body, Done done) const;

  // The answer mapped: 401 revoked; 403 and 413 refused with the reply's "code" (else "forbidden"
  // and "storage_full"); 2xx the reply; anything else http with the status.
  static Outcome<Reply> interpret(const platform::HttpResult& result);

  const common::PindrelHost& host() const { return host_; }

 private:
  const common::PindrelHost& host_;
  platform::HttpSession& session_;
};

}  // namespace pindrel::service
