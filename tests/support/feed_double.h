#pragma once
// A double of the update server on 127.0.0.1: the feed at "/downloads/linux/appcast.xml" and
// archives at "/archives/<name>", each set by the test, with a few faults to script.
//
// Any thread: one lock guards what it serves; handlers run on the server's own threads.

#include <memory>
#include <string>

namespace pindrel::testing {

struct ArchiveServing {
  bool chunked = false;        // no Content-Length: the length is not known in advance
  std::size_t cutAfter = 0;    // when not 0: send only this many bytes, then close
};

class FeedDouble {
 public:
  FeedDouble();
  ~FeedDouble();
  FeedDouble(const FeedDouble&) = delete;
  FeedDouble& operator=(const FeedDouble&) = delete;

  std::string baseAddress() const;  // "http://127.0.0.1:<port>"
  std::string feedAddress() const;  // baseAddress() + "/downloads/linux/appcast.xml"
  std::string archiveAddress(const std::string& name) const;

  void setFeed(std::string xml);
  void setFeedStatus(int status);
  void setArchive(const std::string& name, std::string bytes, ArchiveServing serving = {});
  int feedRequests() const;
  int archiveRequests() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One feed item, written as the release script writes it.
std::string feedItem(const std::string& version, const std::string& archiveURL, std::size_t length,
                     const std::string& signature, const std::string& description = "");
std::string feedOf(const std::string& items);

}  // namespace pindrel::testing
