/*
 * Decides whether an address may be used for updates, by its scheme and, for plain http, by its
 * host. acceptedUpdateAddress parses the text and asks isLoopbackHost about http hosts; names are
 * compared as written and not looked up.
 */
#include "platform/updates/feed_address.h"

namespace pindrel::platform::updates {
namespace {

// 127.0.0.0/8 written as four decimal numbers; a name that only begins with "127." is not one.
bool isLoopbackIPv4(const std::string& host) {
  int parts = 0;
  std::size_t start = 0;
  while (start <= host.size()) {
    std::size_t end = host.find('.', start);
    if (end == std::string::npos) end = host.size();
    const std::string part = host.substr(start, end - start);
    // The length and digit tests come before stoi, which would throw on text without digits or on
    // a huge number.
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(part) > 255) {
      return false;
    }
    if (parts == 0 && part != "127") return false;
    ++parts;
    start = end + 1;
  }
  return parts == 4;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "[::1]" || host == "::1" || isLoopbackIPv4(host);
}

}  // namespace

std::optional<Url> acceptedUpdateAddress(std::string_view text, std::string* why) {
  const auto fail = [&](const char* reason) -> std::optional<Url> {
    // `why` may be null, and is left untouched on success.
    if (why != nullptr) *why = reason;
    return std::nullopt;
  };
  const auto url = Url::parse(text);
  if (!url) return fail("not a web address");
  if (url->scheme() == "https") return url;
  if (url->scheme() == "http" && isLoopbackHost(url->host())) return url;
  if (url->scheme() == "http") return fail("http is accepted only on this computer; use https");
  return fail("only https addresses are accepted");
}

}  // namespace pindrel::platform::updates
