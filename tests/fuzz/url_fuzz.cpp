// Addresses from links, settings and the service's replies, and the encoders that put outside
// text into them.
#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "platform/net/url.h"

using namespace pindrel;

namespace {

constexpr const char* kUnreserved =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_~.";

// The view ends before the terminator, so a NUL byte is not taken for a digit.
bool isHex(char c) { return std::string_view("0123456789ABCDEFabcdef").find(c) != std::string_view::npos; }

// At each pass i stands on an unreserved byte or on the '%' of an escape. "a%2Fb" passes; "a/b"
// fails, and so does "a%2", where i + 2 is 3, the size.
bool onlyUnreservedAndEscapes(std::string_view encoded) {
  for (std::size_t i = 0; i < encoded.size(); ++i) {
    const char c = encoded[i];
    if (std::string_view(kUnreserved).find(c) != std::string_view::npos) continue;
    if (c != '%' || i + 2 >= encoded.size() || !isHex(encoded[i + 1]) || !isHex(encoded[i + 2])) {
      return false;
    }
    // Steps over the two digits; the loop's own increment moves past the '%'.
    i += 2;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  const std::string text = input.ConsumeRandomLengthString(size);
  const std::string name = input.ConsumeRandomLengthString(size);
  const std::string value = input.ConsumeRemainingBytesAsString();

  const std::string segment = platform::encodePathSegment(text);
  fuzz::check(onlyUnreservedAndEscapes(segment), "a path segment keeps a reserved byte");
  // A segment of dots alone, such as "..", would be resolved as a step between folders. The search
  // gives npos for it and for empty text, hence the second condition.
  fuzz::check(segment.find_first_not_of('.') != std::string::npos || segment.empty(),
              "a path segment reads as a dot segment");
  fuzz::check(platform::percentDecode(segment) == text, "a path segment does not decode back");
  fuzz::check(platform::percentDecode(platform::encodeQueryComponent(text)) == text,
              "a query component does not decode back");

  const auto url = platform::Url::parse(text);
  if (!url) return 0;
  fuzz::check(!url->scheme().empty() && !url->host().empty(), "an address without scheme or host");
  fuzz::check(!url->path().empty() && url->path()[0] == '/', "a path without its slash");
  // Parsing may normalize the address, so the printed form is compared as a parsed Url and not
  // with the input text.
  const auto again = platform::Url::parse(url->text());
  fuzz::check(again && *again == *url, "an address does not read back as itself");
  (void)url->queryItems();

  // The address may already have a query. The new pair must come last and decode to the same
  // bytes, even when name or value holds '&', '=' or '%'.
  const auto added = url->appendingQueryItems({{name, value}});
  const auto items = added.queryItems();
  fuzz::check(!items.empty() && items.back().name == name && items.back().value == value,
              "an added query item does not read back");
  return 0;
}
