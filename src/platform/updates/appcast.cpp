/*
 * Turns the XML of the update feed into a list of releases and picks the one to offer.
 * parseAppcast hands the text to Expat in one call, and Expat's callbacks pass each event to a
 * FeedReader, which fills one item at a time and keeps it only if it is usable. A document that is
 * not well-formed gives an error and no items, even if some were already read. bestUpdate then
 * works on the finished list alone.
 */
#include "platform/updates/appcast.h"

#include <expat.h>

#include <charconv>
#include <memory>

#include "platform/updates/version_compare.h"

namespace pindrel::platform::updates {
namespace {

// Expat reports a namespaced name as "uri" + separator + "local".
constexpr char kSeparator = '|';

// The name is built from the namespace address, so the prefix a feed chooses for it does not
// matter.
std::string ourName(const char* local) {
  return std::string(kFeedNamespace) + kSeparator + local;
}

std::optional<std::uint64_t> parseLength(std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is not a digit, so the end test is what refuses
  // "12 kB"; a number too large for 64 bits sets the error.
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

std::string trimmed(std::string_view text) {
  const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// State kept between Expat's callbacks. depthInItem is 0 directly inside an item, 1 inside a child
// such as title, and 2 or more inside markup nested in that child. start and end must change it in
// step, or a nested element would be taken for a field.
struct FeedReader {
  XML_Parser parser = nullptr;
  std::vector<AppcastItem> items;
  std::optional<AppcastItem> item;  // inside <item>
  // Tells a missing or malformed length, which drops the item, from a length given as 0, which
  // does not.
  bool lengthValid = false;
  std::string* text = nullptr;      // the field the character data goes to
  std::string elementText;
  std::string field;                // name of the element being read inside the item
  int depthInItem = 0;
  bool refusedDoctype = false;

  void start(const std::string& name, const char** attributes) {
    if (!item) {
      if (name == "item") {
        item.emplace();
        lengthValid = false;
        depthInItem = 0;
      }
      return;
    }
    ++depthInItem;
    if (depthInItem != 1) return;  // only the item's own children count
    field = name;
    elementText.clear();
    if (name == "enclosure") {
      for (int i = 0; attributes[i] != nullptr; i += 2) {
        const std::string key = attributes[i];
        const std::string value = attributes[i + 1];
        if (key == "url") item->archiveURL = value;
        if (key == "length") {
          const auto length = parseLength(value);
          lengthValid = length.has_value();
          item->length = length.value_or(0);
        }
        if (key == ourName("edSignature")) item->signature = trimmed(value);
      }
    }
  }

  void end(const std::string& name) {
    if (!item) return;
    if (depthInItem == 0) {
      if (name == "item") finishItem();
      return;
    }
    if (depthInItem == 1) {
      if (field == "title") item->title = trimmed(elementText);
      if (field == "description") item->description = elementText;
      if (field == ourName("version")) item->version = trimmed(elementText);
      if (field == ourName("shortVersionString")) item->displayVersion = trimmed(elementText);
      field.clear();
    }
    --depthInItem;
  }

  void characters(std::string_view data) {
    // Expat may deliver one text in several pieces, so they are appended; text of nested elements
    // is left out.
    if (item && depthInItem == 1) elementText.append(data);
  }

  void finishItem() {
    // Moving from the optional does not empty it; the reset is what marks that no item is open.
    AppcastItem done = std::move(*item);
    item.reset();
    if (done.version.empty() || done.archiveURL.empty() || !lengthValid) return;
    if (done.displayVersion.empty()) done.displayVersion = done.version;
    items.push_back(std::move(done));
  }
};

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attributes) {
  static_cast<FeedReader*>(user)->start(name, attributes);
}
void XMLCALL onEnd(void* user, const XML_Char* name) { static_cast<FeedReader*>(user)->end(name); }
void XMLCALL onCharacters(void* user, const XML_Char* data, int length) {
  static_cast<FeedReader*>(user)->characters(std::string_view(data, static_cast<std::size_t>(length)));
}
void XMLCALL onDoctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  auto* reader = static_cast<FeedReader*>(user);
  reader->refusedDoctype = true;
  // Stopping without the option to resume makes XML_Parse return an error.
  XML_StopParser(reader->parser, XML_FALSE);
}

}  // namespace

std::variant<std::vector<AppcastItem>, FeedError> parseAppcast(std::string_view xml) {
  const std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(
      XML_ParserCreateNS("UTF-8", kSeparator), &XML_ParserFree);
  if (!parser) return FeedError{"the feed reader could not be created"};
  FeedReader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), onStart, onEnd);
  XML_SetCharacterDataHandler(parser.get(), onCharacters);
  XML_SetStartDoctypeDeclHandler(parser.get(), onDoctype);
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  const auto status =
      XML_Parse(parser.get(), xml.data(), static_cast<int>(xml.size()), XML_TRUE);
  // Tested before the status, since the stop also fails the parse and would be reported as
  // malformed XML.
  if (reader.refusedDoctype) return FeedError{"the feed declares a document type, which is not accepted"};
  if (status != XML_STATUS_OK) {
    return FeedError{std::string("the feed is not well-formed XML (") +
                     XML_ErrorString(XML_GetErrorCode(parser.get())) + ", line " +
                     std::to_string(XML_GetCurrentLineNumber(parser.get())) + ")"};
  }
  return std::move(reader.items);
}

std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem>& items,
                                      std::string_view currentVersion) {
  const AppcastItem* best = nullptr;
  for (const AppcastItem& item : items) {
    if (!isNewerVersion(item.version, currentVersion)) continue;
    // Keeps the highest version seen so far, so the order of the feed does not matter: with 1.1
    // running, items 1.2, 1.4 and 1.3 give 1.4.
    if (best == nullptr || isNewerVersion(item.version, best->version)) best = &item;
  }
  if (best == nullptr) return std::nullopt;
  return *best;
}

}  // namespace pindrel::platform::updates
