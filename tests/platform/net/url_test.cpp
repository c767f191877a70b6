/*
 * Pins down what Url::parse accepts and which address it hands back, along with the helpers that
 * put text into a path or a query. The parser normalises what it reads, so the tests compare the
 * settled text, host and path. encodePathSegment has to run before parsing to keep an id inside
 * its own segment, whereas appendingQueryItems extends an address already parsed and queryItems
 * reads the result back.
 */
#include "platform/net/url.h"

#include <gtest/gtest.h>

namespace pindrel::platform {
namespace {

TEST(UrlTest, ValidMeansAbsoluteWithSchemeAndHost) {
  struct Case {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
  };
  // The scheme comes back in lower case while the host keeps its capitals. The file and mailto
  // entries have a scheme but no host, so they are refused.
  const Case cases[] = {
      {"https://app.pindrel.example", true, "https", "app.pindrel.example"},
      {"http://localhost:8080/api", true, "http", "localhost"},
      {"HTTPS://App.Pindrel.Example/x", true, "https", "App.Pindrel.Example"},
      {"ftp://localhost", true, "ftp", "localhost"},
      {"pindrel://connected?code=1", true, "pindrel", "connected"},
      {"app.pindrel.example", false, "", ""},
      {"/api/desktop/devices/me", false, "", ""},
      {"https://", false, "", ""},
      {"file:///tmp/x", false, "", ""},
      {"", false, "", ""},
      {"https://a b.example", false, "", ""},
      {"mailto:someone@pindrel.example", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    ASSERT_EQ(url.has_value(), c.valid);
    if (!url) continue;
    EXPECT_EQ(url->scheme(), c.scheme);
    EXPECT_EQ(url->host(), c.host);
  }
}

TEST(UrlTest, PortAndPathAreKept) {
  const auto url = Url::parse("http://127.0.0.1:4567/api/desktop/devices/me");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port(), 4567);
  EXPECT_EQ(url->path(), "/api/desktop/devices/me");
  // A port the text doesn't name stays absent; it isn't filled in with 443 for https.
  EXPECT_EQ(Url::parse("https://app.pindrel.example")->port(), std::nullopt);
}

// The parser may rewrite an address over more than one pass; what parse() gives is the address
// the parser settles on, so its host is the one a request to its text would go to.
TEST(UrlTest, AParsedAddressIsTheOneItsTextReadsAs) {
  struct Case {
    const char* text;
    const char* settled;
    const char* host;
  };
  const Case cases[] = {
      {"htp:/%340.01:808/apced", "htp://40.0.0.1:808/apced", "40.0.0.1"},
      {"https://%61pp.pindrel.example/x", "https://app.pindrel.example/x", "app.pindrel.example"},
      {"http://127.1:4567/api", "http://127.0.0.1:4567/api", "127.0.0.1"},
      {"https://app.pindrel.example", "https://app.pindrel.example/", "app.pindrel.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto url = Url::parse(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->text(), c.settled);
    EXPECT_EQ(url->host(), c.host);
    const auto again = Url::parse(url->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->text(), url->text());
  }
}

TEST(UrlTest, AnEncodedSegmentCannotLeaveItsPlace) {
  struct Case {
    const char* id;
    const char* path;
  };
  // A segment of dots alone gets them encoded, since a bare ".." would be resolved as a step up.
  // In "../devices/me" the dots can stay, because the slashes turn into %2F and the segment is
  // then more than dots.
  const Case cases[] = {
      {"abc-123", "/api/desktop/devices/recordings/abc-123/abandon"},
      {"../devices/me", "/api/desktop/devices/recordings/..%2Fdevices%2Fme/abandon"},
      {"..", "/api/desktop/devices/recordings/%2E%2E/abandon"},
      {".", "/api/desktop/devices/recordings/%2E/abandon"},
      {"a.b", "/api/desktop/devices/recordings/a.b/abandon"},
      {"x?y#z", "/api/desktop/devices/recordings/x%3Fy%23z/abandon"},
      {"sp ace", "/api/desktop/devices/recordings/sp%20ace/abandon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto url = Url::parse("https://app.pindrel.example/api/desktop/devices/recordings/" +
                                encodePathSegment(c.id) + "/abandon");
    ASSERT_TRUE(url);
    EXPECT_EQ(url->path(), c.path);
    EXPECT_EQ(url->host(), "app.pindrel.example");
  }
}

TEST(UrlTest, WithoutEncodingTheParserWouldResolveDotSegments) {
  // Why ids are encoded: the same text unencoded lands on another call.
  const auto url = Url::parse("https://app.pindrel.example/api/desktop/devices/recordings/../devices/me/abandon");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->path(), "/api/desktop/devices/devices/me/abandon");
}

TEST(UrlTest, QueryItemsAreEncodedAndDecoded) {
  const auto base = Url::parse("https://app.pindrel.example/connect-app");
  ASSERT_TRUE(base);
  const Url url = base->appendingQueryItems({{"state", "AB12"}, {"device", "Anna's PC & co=1"}});
  // rfind with position 0 is a prefix test. The prefix stops before the "=" inside the device
  // name, so how that sign is written is left open; the decoded value below still has to contain
  // it.
  EXPECT_EQ(url.text().rfind("https://app.pindrel.example/connect-app?state=AB12&device=Anna%27s%20PC%20%26%20co", 0), 0u)
      << url.text();
  const auto items = url.queryItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].name, "device");
  EXPECT_EQ(items[1].value, "Anna's PC & co=1");

  // Duplicate names are kept, giving four items here. A bare "flag" has no value while "state="
  // has an empty one, and callers can tell the two apart.
  const auto link = Url::parse("pindrel://connected?code=c%2F1&flag&state=&code=second");
  ASSERT_TRUE(link);
  const auto linkItems = link->queryItems();
  ASSERT_EQ(linkItems.size(), 4u);
  EXPECT_EQ(linkItems[0].value, "c/1");
  EXPECT_EQ(linkItems[1].value, std::nullopt);
  EXPECT_EQ(linkItems[2].value, "");
}

TEST(UrlTest, PercentDecodeLeavesBrokenEscapes) {
  // An escape needs two hex digits: "%2" at the end has one and "%zz" has none, so both stay as
  // written while "%41" becomes "A".
  EXPECT_EQ(percentDecode("a%20b%2"), "a b%2");
  EXPECT_EQ(percentDecode("%zz%41"), "%zzA");
}

}  // namespace
}  // namespace pindrel::platform
