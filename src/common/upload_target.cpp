/*
 * Converts an upload's destination to and from a small JSON file and derives its meeting address.
 * Reading checks the shape before taking values, so malformed content gives nothing instead of an
 * exception. The server string is stored as given and resolved only when an address is built.
 */
#include "common/upload_target.h"

#include <fstream>
#include <sstream>
#include <system_error>

#include "platform/runtime/atomic_file.h"
#include "platform/runtime/json_text.h"

namespace pindrel::common {

std::optional<platform::Url> UploadTarget::meetingURL(const PindrelHost& host) const {
  // Encoding keeps a slash inside the id from adding path segments.
  return host.address(server, "/meetings/" + platform::encodePathSegment(meetingId));
}

bool UploadTarget::allowed(std::string_view server, const PindrelHost& host) {
  const auto url = platform::Url::parse(server);
  if (!url) return false;
  const std::string& scheme = url->scheme();
  const std::string& name = url->host();
  // Compares the whole parsed host, so a longer name that merely contains a built-in host does not
  // pass. The port is not compared.
  if (scheme == "https" && host.hosts().count(name) > 0) return true;
  return (scheme == "http" || scheme == "https") && (name == "localhost" || name == "127.0.0.1");
}

nlohmann::json UploadTarget::toJson() const {
  return nlohmann::json{{"server", server}, {"meetingId", meetingId}, {"video", video}};
}

std::optional<UploadTarget> UploadTarget::fromJson(const nlohmann::json& object) {
  if (!object.is_object()) return std::nullopt;
  const auto server = object.find("server");
  const auto meetingId = object.find("meetingId");
  const auto video = object.find("video");
  // The type checks must come before the get calls below, which throw on a value of another type.
  if (server == object.end() || !server->is_string()) return std::nullopt;
  if (meetingId == object.end() || !meetingId->is_string()) return std::nullopt;
  if (video == object.end() || !video->is_boolean()) return std::nullopt;
  return UploadTarget{server->get<std::string>(), meetingId->get<std::string>(),
                      video->get<bool>()};
}

bool UploadTarget::writeFile(const std::filesystem::path& file) const {
  std::string text;
  try {
    // dump() throws on strings that are not valid UTF-8.
    text = toJson().dump();
  } catch (const nlohmann::json::exception&) {
    return false;  // text that is not UTF-8 cannot be stored as JSON
  }
  // The writer returns a value only on failure, hence the negation.
  return !platform::writeFileAtomically(file, text).has_value();
}

std::optional<UploadTarget> UploadTarget::readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream buffer;
  buffer << in.rdbuf();
  // Malformed text comes back as a discarded value, which must be tested before use.
  const auto parsed = platform::parseJson(buffer.str());
  if (parsed.is_discarded()) return std::nullopt;
  return fromJson(parsed);
}

}  // namespace pindrel::common
