/*
 * Turns a call into one HTTP request and its answer into either a JSON object or a typed failure.
 * call() resolves the address and writes the body, ending early through `done` if either fails;
 * otherwise the session's answer goes through interpret(). describe() and isRevoked() then let
 * callers log a failure or react to it without knowing which kind it is.
 */
#include "service/device_api.h"

#include "platform/runtime/json_text.h"

namespace pindrel::service {

std::string AccountError::description() const {
  switch (kind) {
    case Case::refused: return "refused: " + text;
    case Case::bad: return "bad answer: " + text;
    case Case::http: return "HTTP " + std::to_string(status);
    case Case::notConnected: return "not connected";
    case Case::revoked: return "device key revoked";
  }
  return "HTTP " + std::to_string(status);
}

std::string describe(const CallFailure& failure) {
  if (const auto* account = std::get_if<AccountError>(&failure)) return account->description();
  if (const auto* transport = std::get_if<platform::TransportError>(&failure)) {
    return transport->description;
  }
  // BodyEncodingError is the only alternative left here; a further type in CallFailure needs its
  // own branch above, or std::get throws.
  return std::get<BodyEncodingError>(failure).description;
}

bool isRevoked(const CallFailure& failure) {
  const auto* account = std::get_if<AccountError>(&failure);
  return account != nullptr && account->kind == AccountError::Case::revoked;
}

Outcome<Reply> DeviceApi::interpret(const platform::HttpResult& result) {
  if (const auto* transport = std::get_if<platform::TransportError>(&result)) {
    return CallFailure(*transport);
  }
  const auto& response = std::get<platform::HttpResponse>(result);
  Reply reply = platform::parseJson(response.body);
  // Callers can count on an object: a 200 with an HTML page succeeds with {}, and the missing
  // fields are noticed where they are read.
  if (reply.is_discarded() || !reply.is_object()) reply = nlohmann::json::object();
  auto codeOr = [&reply](const char* fallback) {
    const auto code = reply.find("code");
    return (code != reply.end() && code->is_string()) ? code->get<std::string>()
                                                      : std::string(fallback);
  };
  const int status = response.status;
  // Only 401 becomes revoked, the one failure on which the account drops its key, so other
  // refusals must not be mapped to it.
  if (status == 401) return AccountError::revoked();
  if (status == 403) return AccountError::refused(codeOr("forbidden"));
  if (status == 413) return AccountError::refused(codeOr("storage_full"));
  if (status >= 200 && status <= 299) return reply;
  return AccountError::http(status);
}

void DeviceApi::call(std::string_view server, std::string_view path, std::string method,
                     std::optional<std::string> token, std::optional<nlohmann::json> body,
                     Done done) const {
  const auto url = host_.address(server, path);
  if (!url) {
    done(AccountError::bad("url"));
    return;
  }
  platform::HttpRequest request{*url};
  request.method = std::move(method);
  request.timeout = kTimeout;
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  if (body) {
    // dump() throws on text that is not valid UTF-8; the error becomes a failure and nothing is
    // sent.
    try {
      request.body = body->dump();
    } catch (const nlohmann::json::exception& error) {
      done(CallFailure(BodyEncodingError{error.what()}));
      return;
    }
    request.headers.push_back({"Content-Type", "application/json"});
  }
  session_.start(std::move(request), [done = std::move(done)](platform::HttpResult result) {
    done(interpret(result));
  });
}

}  // namespace pindrel::service
