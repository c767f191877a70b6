#pragma once
// The update feed: an RSS 2.0 item list of our own, one item per release.
//
//   <rss version="2.0" xmlns:pindrel="urn:pindrel:updates">
//     <channel>
//       <item>
//         <title>Pindrel Recorder 1.2.0</title>
//         <pindrel:version>1.2.0</pindrel:version>                      compared with ours
//         <pindrel:shortVersionString>1.2</pindrel:shortVersionString>  shown (else the version)
//         <description><![CDATA[<p>What changed</p>]]></description>   release notes
//         <enclosure url="https://…/pindrel-recorder-1.2.0-linux-x86_64.tar.gz"
//                    length="48213312" type="application/gzip"
//                    pindrel:edSignature="base64 of the archive's Ed25519 signature"/>
//       </item>
//     </channel>
//   </rss>
//
// Document type declarations are refused (no entities of the feed's own); an item without a
// version, an archive address or a length is skipped, so one broken item cannot hide the others.
//
// Pure; any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pindrel::platform::updates {

inline constexpr const char* kFeedNamespace = "urn:pindrel:updates";

struct AppcastItem {
  std::string title;
  std::string version;         // machine version, compared numerically
  std::string displayVersion;  // shown to the user
  std::string description;     // the release notes as the feed gives them (markup included)
  std::string archiveURL;
  std::uint64_t length = 0;    // the archive's length in bytes
  std::string signature;       // base64 Ed25519 signature of the archive; empty when missing
};

struct FeedError {
  std::string description;
};

std::variant<std::vector<AppcastItem>, FeedError> parseAppcast(std::string_view xml);

// The newest item whose version is newer than `currentVersion`; nothing when there is none.
std::optional<AppcastItem> bestUpdate(const std::vector<AppcastItem>& items,
                                      std::string_view currentVersion);

}  // namespace pindrel::platform::updates
