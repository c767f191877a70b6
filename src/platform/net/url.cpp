/*
 * Turns text into normalised web addresses through libcurl's URL handles, and encodes or decodes
 * the pieces callers put into them or read back. Parsing feeds the parser its own output until the
 * text stops changing, then copies the parts out of that last handle, so text and parts describe
 * the same address. The query is stored still encoded: reading items decodes it, and adding items
 * encodes only the new ones. No state is shared between calls.
 */
#include "platform/net/url.h"

#include <curl/curl.h>

#include <memory>

namespace pindrel::platform {
namespace {

struct UrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// A part the address lacks, such as a port, comes back as nothing. libcurl allocates the text, so
// it is copied before being released with curl_free.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(handle, which, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string result(value);
  curl_free(value);
  return result;
}

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '~' || c == '.';
}

// The byte must be unsigned: a negative char would index outside the digits. For example 0xE9
// gives 14 and 9, written "%E9".
void appendEscape(std::string& out, unsigned char c) {
  static const char* digits = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0xF]);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

namespace {

// One pass of the parser over `text`: the handle, or nothing when it is no address.
UrlHandle parsed(const std::string& text) {
  UrlHandle handle(curl_url());
  if (!handle) return nullptr;
  // The flag admits schemes libcurl cannot fetch, so a caller that needs http or https must check
  // the scheme itself. Text without a scheme fails, because no default is asked for.
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK) {
    return nullptr;
  }
  return handle;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
  std::string copy(text);
  // c_str() would end at an embedded NUL, and only the text before it would be parsed.
  if (copy.find('\0') != std::string::npos) return std::nullopt;
  // The parser's rewriting does not always settle in one pass: a host written with escapes is
  // decoded, and only a second pass reads the decoded "40.01" as the IPv4 address 40.0.0.1. So the
  // address is read again until it writes back as itself; one that does not settle is refused,
  // rather than being checked as one address and used as another.
  constexpr int kPasses = 3;
  for (int pass = 0; pass < kPasses; ++pass) {
    UrlHandle handle = parsed(copy);
    if (!handle) return std::nullopt;
    auto whole = part(handle.get(), CURLUPART_URL);
    if (!whole) return std::nullopt;
    if (*whole != copy) {
      copy = std::move(*whole);
      continue;
    }
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || scheme->empty() || !host || host->empty()) return std::nullopt;
    Url url;
    url.text_ = std::move(copy);
    url.scheme_ = std::move(*scheme);
    url.host_ = std::move(*host);
    // The port is set only when the address writes one; the scheme's default is not filled in.
    if (auto port = part(handle.get(), CURLUPART_PORT)) url.port_ = std::stoi(*port);
    url.path_ = part(handle.get(), CURLUPART_PATH).value_or("/");
    url.query_ = part(handle.get(), CURLUPART_QUERY).value_or("");
    return url;
  }
  return std::nullopt;
}

std::vector<QueryItem> Url::queryItems() const {
  std::vector<QueryItem> items;
  if (query_.empty()) return items;
  std::size_t start = 0;
  // Splitting comes before decoding, so an escaped "%26" stays inside its item. "a=1&&b" gives a
  // with "1", then b with no value; the empty piece is skipped.
  while (start <= query_.size()) {
    std::size_t end = query_.find('&', start);
    if (end == std::string::npos) end = query_.size();
    const std::string_view piece(query_.data() + start, end - start);
    if (!piece.empty()) {
      // Only the first "=" separates, so "x=1=2" has the value "1=2".
      const std::size_t equals = piece.find('=');
      if (equals == std::string_view::npos) {
        items.push_back({percentDecode(piece), std::nullopt});
      } else {
        items.push_back({percentDecode(piece.substr(0, equals)),
                         percentDecode(piece.substr(equals + 1))});
      }
    }
    start = end + 1;
  }
  return items;
}

Url Url::appendingQueryItems(const std::vector<std::pair<std::string, std::string>>& items) const {
  // Starts from the encoded query, so existing items keep their exact spelling: "a=1" plus ("b c",
  // "2&3") gives "a=1&b%20c=2%263".
  std::string query = query_;
  for (const auto& [name, value] : items) {
    if (!query.empty()) query.push_back('&');
    query += encodeQueryComponent(name);
    query.push_back('=');
    query += encodeQueryComponent(value);
  }
  UrlHandle handle(curl_url());
  // The text came out of the parser, so it parses again.
  curl_url_set(handle.get(), CURLUPART_URL, text_.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // Without the URL-encode flag the parser leaves the escapes alone; with it, "%20" would be
  // encoded again.
  curl_url_set(handle.get(), CURLUPART_QUERY, query.c_str(), 0);
  Url result = *this;
  result.text_ = part(handle.get(), CURLUPART_URL).value_or(text_);
  result.query_ = std::move(query);
  return result;
}

std::string encodePathSegment(std::string_view segment) {
  // Dots are escaped only when nothing else is present: ".." becomes "%2E%2E", while "a.b" stays
  // as it is.
  const bool onlyDots = !segment.empty() && segment.find_first_not_of('.') == std::string::npos;
  std::string out;
  out.reserve(segment.size());
  for (const char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c) && !(onlyDots && c == '.')) {
      out.push_back(ch);
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

std::string encodeQueryComponent(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (isUnreserved(c)) {
      out.push_back(ch);
    } else {
      appendEscape(out, c);
    }
  }
  return out;
}

// Decodes once, left to right, never rereading its output: "%2541" becomes "%41", not "A". A
// cut-off "%4" at the end is copied through.
std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hexValue(text[i + 1]);
      const int low = hexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace pindrel::platform
