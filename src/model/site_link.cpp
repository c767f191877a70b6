/*
 * Splits a link by hand into an action and raw query items, then answers lookups from those items.
 * parse checks the whole text first, cuts off the fragment and then the query, and takes the
 * action from what remains. It refuses a link with an escape that doesn't decode, and that check
 * is what lets items() dereference a decoded name without testing it. Items stay undecoded, so
 * each reader decides what "+" means.
 */
#include "model/site_link.h"

#include <algorithm>
#include <cctype>

namespace pindrel::model {

namespace {

constexpr std::string_view kScheme = "pindrel:";

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Nothing for a "%" not followed by two hexadecimal digits.
std::optional<std::string> percentDecoded(std::string_view raw, bool plusAsBlank) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '%') {
      // An escape cut off by the end of the text also yields -1, so it fails like a bad digit.
      // "%2F" gives 2 * 16 + 15 = 47, the code of "/".
      int high = i + 1 < raw.size() ? hexDigit(raw[i + 1]) : -1;
      int low = i + 2 < raw.size() ? hexDigit(raw[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c == '+' && plusAsBlank) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string_view trimmedSlashes(std::string_view text) {
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

}  // namespace

std::optional<SiteLink> SiteLink::parse(std::string_view text) {
  if (std::any_of(text.begin(), text.end(), [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
      })) {
    return std::nullopt;
  }
  if (text.size() < kScheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    // kScheme is lower case, so lowering the text alone makes "PINDREL:" match too.
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  // The fragment goes before the query is looked for, so a "?" behind the "#" doesn't start one.
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    query = rest.substr(mark + 1);
    rest = rest.substr(0, mark);
  }
  std::string_view host;
  std::string_view path = rest;
  if (rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    std::size_t slash = authority.find('/');
    host = authority.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
  }

  SiteLink link;
  link.raw_ = std::string(text);
  link.action_ = std::string(host.empty() ? trimmedSlashes(path) : host);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (item.empty()) continue;
    RawItem raw;
    std::size_t equals = item.find('=');
    raw.name = std::string(item.substr(0, equals));
    // "a=" stores an empty value, while a bare "a" stores none; value() and items() keep the two
    // apart.
    if (equals != std::string_view::npos) raw.value = std::string(item.substr(equals + 1));
    // Every escape must decode, or the link is not one of ours.
    if (!percentDecoded(raw.name, false)) return std::nullopt;
    if (raw.value && !percentDecoded(*raw.value, false)) return std::nullopt;
    link.items_.push_back(std::move(raw));
  }
  return link;
}

std::optional<std::string> SiteLink::value(std::string_view name, bool keepPlus) const {
  for (const RawItem& item : items_) {
    // The first match ends the search, even if it has no value and a later item of that name does.
    if (percentDecoded(item.name, false) != name) continue;
    if (!item.value) return std::nullopt;
    return percentDecoded(*item.value, !keepPlus);
  }
  return std::nullopt;
}

std::vector<platform::QueryItem> SiteLink::items() const {
  std::vector<platform::QueryItem> out;
  for (const RawItem& item : items_) {
    platform::QueryItem decoded{*percentDecoded(item.name, false), std::nullopt};
    if (item.value) decoded.value = percentDecoded(*item.value, false);
    out.push_back(std::move(decoded));
  }
  return out;
}

}  // namespace pindrel::model
