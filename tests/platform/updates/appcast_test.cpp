/*
 * Feeds small XML texts to parseAppcast, picks an update from the result with bestUpdate, and
 * tries addresses on acceptedUpdateAddress. A feed that cannot be read gives a FeedError as a
 * whole, while a broken item inside a readable feed is only left out. Most parsing tests go
 * through itemsOf, which turns an error into a test failure.
 */
#include "platform/updates/appcast.h"

#include <gtest/gtest.h>

#include "platform/updates/feed_address.h"
#include "support/feed_double.h"

namespace pindrel::platform::updates {
namespace {

using testing::feedItem;
using testing::feedOf;

// On an error the failure is recorded and the list comes back empty. Callers therefore assert the
// size before using items[0].
std::vector<AppcastItem> itemsOf(const std::string& xml) {
  auto parsed = parseAppcast(xml);
  if (const auto* error = std::get_if<FeedError>(&parsed)) {
    ADD_FAILURE() << error->description;
    return {};
  }
  return std::get<std::vector<AppcastItem>>(parsed);
}

TEST(Appcast, ReadsEveryFieldOfAnItem) {
  const auto items = itemsOf(feedOf(feedItem("1.2.0", "https://x.example/a.tar.gz", 1234, "c2ln",
                                             "<p>Faster <b>start</b> &amp; more</p>")));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].title, "Pindrel Recorder 1.2.0");
  EXPECT_EQ(items[0].version, "1.2.0");
  EXPECT_EQ(items[0].displayVersion, "1.2.0");
  EXPECT_EQ(items[0].archiveURL, "https://x.example/a.tar.gz");
  EXPECT_EQ(items[0].length, 1234u);
  EXPECT_EQ(items[0].signature, "c2ln");
  // CDATA keeps the markup and the entity as written; the driver strips tags itself.
  EXPECT_EQ(items[0].description, "<p>Faster <b>start</b> &amp; more</p>");
}

// Only 3.0 has a version, an archive and a numeric length. It lacks a display version, which is
// copied from the version, and a signature, which stays empty without costing the item its place.
TEST(Appcast, DisplayVersionFallsBackToTheVersionAndBrokenItemsAreSkipped) {
  const std::string xml = feedOf(
      "<item><pindrel:version>3.0</pindrel:version>"
      "<enclosure url=\"https://x.example/3.tar.gz\" length=\"10\"/></item>"
      "<item><pindrel:version>4.0</pindrel:version></item>"                             // no archive
      "<item><enclosure url=\"https://x.example/5.tar.gz\" length=\"10\"/></item>"      // no version
      "<item><pindrel:version>6.0</pindrel:version>"
      "<enclosure url=\"https://x.example/6.tar.gz\" length=\"ten\"/></item>");         // bad length
  const auto items = itemsOf(xml);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].version, "3.0");
  EXPECT_EQ(items[0].displayVersion, "3.0");
  EXPECT_TRUE(items[0].signature.empty());
}

TEST(Appcast, ElementsOfAnotherNamespaceDoNotCount) {
  // The foreign version stands first, so a parser that matched local names alone would report 9.0.
  // The foreign edSignature likewise must not become the item's signature.
  const std::string xml =
      "<rss xmlns:other=\"urn:other\" xmlns:pindrel=\"urn:pindrel:updates\"><channel><item>"
      "<other:version>9.0</other:version><pindrel:version>1.1</pindrel:version>"
      "<enclosure url=\"https://x.example/1.tar.gz\" length=\"1\" other:edSignature=\"bad\"/>"
      "</item></channel></rss>";
  const auto items = itemsOf(xml);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].version, "1.1");
  EXPECT_TRUE(items[0].signature.empty());
}

TEST(Appcast, RefusesDocumentTypesAndBrokenXml) {
  // Entities that nest: &b; would grow to four times ten letters. The document type alone has to
  // be enough for a refusal, however small the growth.
  const std::string entities =
      "<?xml version=\"1.0\"?><!DOCTYPE rss [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;\">]>"
      "<rss><channel><item><title>&b;</title></item></channel></rss>";
  const std::string cases[] = {entities, "<rss><channel><item>", "not xml at all", ""};
  for (const auto& xml : cases) {
    EXPECT_TRUE(std::holds_alternative<FeedError>(parseAppcast(xml))) << xml;
  }
}

TEST(Appcast, BestUpdateIsTheNewestThatIsNewer) {
  // The newest stands in the middle, so neither the first nor the last item is right by luck.
  // Compared as text, 1.9.0 would beat 1.10.0; by number 10 is above 9.
  const auto items = itemsOf(feedOf(feedItem("1.9.0", "https://x.example/1", 1, "s") +
                                    feedItem("1.10.0", "https://x.example/2", 1, "s") +
                                    feedItem("1.2.0", "https://x.example/3", 1, "s")));
  ASSERT_TRUE(bestUpdate(items, "1.0").has_value());
  EXPECT_EQ(bestUpdate(items, "1.0")->version, "1.10.0");
  EXPECT_FALSE(bestUpdate(items, "1.10.0").has_value());  // the same version is not an update
  EXPECT_FALSE(bestUpdate(items, "2.0").has_value());     // nor an older one
}

TEST(FeedAddress, HttpsOrHttpOnThisComputerOnly) {
  struct Case {
    const char* address;
    bool accepted;
  };
  // The host must be this computer exactly: 127.0.0.1.evil.example starts like the loopback
  // address but names another machine. Text without a scheme, or no text, is refused too.
  const Case cases[] = {
      {"https://app.pindrel.example/downloads/linux/appcast.xml", true},
      {"http://127.0.0.1:8080/downloads/linux/appcast.xml", true},
      {"http://localhost/appcast.xml", true},
      {"http://[::1]:9/appcast.xml", true},
      {"http://app.pindrel.example/appcast.xml", false},   // plain http to another machine
      {"http://127.0.0.1.evil.example/appcast.xml", false},
      {"ftp://app.pindrel.example/appcast.xml", false},
      {"file:///etc/passwd", false},
      {"appcast.xml", false},
      {"", false},
  };
  for (const Case& c : cases) {
    std::string why;
    EXPECT_EQ(acceptedUpdateAddress(c.address, &why).has_value(), c.accepted) << c.address;
    if (!c.accepted) {
      // A refusal must come with a reason in words.
      EXPECT_FALSE(why.empty()) << c.address;
    }
  }
}

}  // namespace
}  // namespace pindrel::platform::updates
