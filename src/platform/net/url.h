#pragma once
// Web addresses, parsed and built by libcurl's URL parser.
//
// A valid address, everywhere in this system, is an absolute one with a scheme and a host.
// Parsing normalises as the parser does: scheme and host in lower case, "." and ".." path segments
// resolved. So outside text that becomes one path segment must go through encodePathSegment()
// first, or "../devices/me" would move a request elsewhere.
//
// Value type; any thread.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pindrel::platform {

struct QueryItem {
  std::string name;
  std::optional<std::string> value;  // nothing for an item without "="
};

class Url {
 public:
  // Nothing unless `text` is an absolute address with a scheme and a host.
  static std::optional<Url> parse(std::string_view text);

  // The address as the parser writes it back.
  const std::string& text() const { return text_; }
  const std::string& scheme() const { return scheme_; }
  const std::string& host() const { return host_; }
  std::optional<int> port() const { return port_; }
  // The path as written, percent escapes kept; "/" at least.
  const std::string& path() const { return path_; }

  // The query's items in order, names and values percent-decoded ("+" stays "+").
  std::vector<QueryItem> queryItems() const;
  // A copy with these items added to the query, each name and value percent-encoded as a
  // query component.
  Url appendingQueryItems(const std::vector<std::pair<std::string, std::string>>& items) const;

  friend bool operator==(const Url& a, const Url& b) { return a.text_ == b.text_; }

 private:
  Url() = default;
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<int> port_;
  std::string path_;
  std::string query_;
};

// `segment` encoded to stand as exactly one path segment: every byte but the unreserved letters,
// digits and "-", "_", "~" and "." is percent-encoded, and a segment made only of dots has its
// dots encoded too, so that it can never read as "." or "..".
std::string encodePathSegment(std::string_view segment);

// `text` encoded as a query name or value: every byte but the unreserved ones is encoded.
std::string encodeQueryComponent(std::string_view text);

// Percent-decodes `text`; an escape that is not two hex digits stays as written.
std::string percentDecode(std::string_view text);

}  // namespace pindrel::platform
