/*
 * Serves an update feed and its archives over HTTP on the loopback address, from a background
 * thread. Handlers on the server's threads and setters on the test's thread meet in State, under
 * its mutex, so a test can change the feed or an archive between requests. The constructor adds
 * the routes, binds, starts the listener and returns once the server is running, so the addresses
 * can be used straight away.
 */
#include "support/feed_double.h"

#include <httplib.h>

#include <map>
#include <mutex>
#include <thread>

namespace pindrel::testing {

struct FeedDouble::State {
  httplib::Server server;
  std::thread listener;
  int port = 0;
  mutable std::mutex mutex;
  std::string feed;                                                 // guarded by mutex
  int feedStatus = 200;                                             // guarded by mutex
  std::map<std::string, std::pair<std::string, ArchiveServing>> archives;  // guarded by mutex
  int feedRequests = 0;                                             // guarded by mutex
  int archiveRequests = 0;                                          // guarded by mutex
};

// The handlers hold a plain reference to State. It stays valid because State lives on the heap and
// the destructor joins the listener before State is freed.
FeedDouble::FeedDouble() : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.server.Get("/downloads/linux/appcast.xml", [&s](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(s.mutex);
    ++s.feedRequests;
    response.status = s.feedStatus;
    response.set_content(s.feed, "application/rss+xml");
  });
  // The pattern takes a single path segment: "/archives/a.tar.gz" looks up "a.tar.gz", and a name
  // with a slash in it does not match.
  s.server.Get(R"(/archives/([^/]+))", [&s](const httplib::Request& request, httplib::Response& response) {
    std::string bytes;
    ArchiveServing serving;
    {
      std::lock_guard lock(s.mutex);
      // Counted before the lookup, so requests that end in 404 are included.
      ++s.archiveRequests;
      const auto it = s.archives.find(request.matches[1].str());
      if (it == s.archives.end()) {
        response.status = 404;
        return;
      }
      // Copied under the lock, so a slow transfer neither holds up the test nor changes when
      // setArchive replaces the archive.
      bytes = it->second.first;
      serving = it->second.second;
    }
    // The content providers run after this handler has returned, so they share ownership of the
    // bytes.
    auto shared = std::make_shared<std::string>(std::move(bytes));
    // Zero means no cut. A cut takes precedence over chunked serving, because it needs a stated
    // length to fall short of.
    if (serving.cutAfter != 0) {
      // Promise the whole length, send a part, then drop the connection.
      const std::size_t whole = shared->size();
      const std::size_t part = std::min(serving.cutAfter, whole);
      response.set_content_provider(whole, "application/gzip",
                                    [shared, part](size_t offset, size_t, httplib::DataSink& sink) {
                                      // With 1000 bytes and a cut after 300, the first call sends
                                      // 300 and the next, at offset 300, returns false, which
                                      // makes the server give up the response. The client was
                                      // promised 1000.
                                      if (offset >= part) return false;
                                      sink.write(shared->data() + offset, part - offset);
                                      return true;
                                    });
      return;
    }
    if (serving.chunked) {
      // Chunked serving sends no Content-Length, so the client learns the size only when the body
      // ends.
      response.set_chunked_content_provider("application/gzip",
                                            [shared](size_t offset, httplib::DataSink& sink) {
                                              if (offset >= shared->size()) {
                                                sink.done();
                                                return true;
                                              }
                                              // 40000 bytes go out as 16384, 16384 and 7232; the
                                              // call after that finds nothing left and ends the
                                              // body.
                                              const std::size_t n = std::min<std::size_t>(16384, shared->size() - offset);
                                              sink.write(shared->data() + offset, n);
                                              return true;
                                            });
      return;
    }
    response.set_content(*shared, "application/gzip");
  });
  // Binding happens before the thread starts, so the port the system picked is known here and
  // connections can already queue.
  s.port = s.server.bind_to_any_port("127.0.0.1");
  s.listener = std::thread([&s] { s.server.listen_after_bind(); });
  while (!s.server.is_running()) std::this_thread::yield();
}

FeedDouble::~FeedDouble() {
  // Stopping makes the listen call return; without it the join would wait forever, and destroying
  // a thread that was not joined would end the program.
  state_->server.stop();
  state_->listener.join();
}

std::string FeedDouble::baseAddress() const { return "http://127.0.0.1:" + std::to_string(state_->port); }
std::string FeedDouble::feedAddress() const { return baseAddress() + "/downloads/linux/appcast.xml"; }
std::string FeedDouble::archiveAddress(const std::string& name) const {
  return baseAddress() + "/archives/" + name;
}

void FeedDouble::setFeed(std::string xml) {
  std::lock_guard lock(state_->mutex);
  state_->feed = std::move(xml);
}
void FeedDouble::setFeedStatus(int status) {
  std::lock_guard lock(state_->mutex);
  state_->feedStatus = status;
}
void FeedDouble::setArchive(const std::string& name, std::string bytes, ArchiveServing serving) {
  std::lock_guard lock(state_->mutex);
  // Setting a name again replaces both its bytes and the way they are served, from the next
  // request on.
  state_->archives[name] = {std::move(bytes), serving};
}
int FeedDouble::feedRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->feedRequests;
}
int FeedDouble::archiveRequests() const {
  std::lock_guard lock(state_->mutex);
  return state_->archiveRequests;
}

// The length and signature are written as given and not compared with an archive, so a test can
// announce values that do not match. An empty description or signature leaves that element or
// attribute out altogether.
std::string feedItem(const std::string& version, const std::string& archiveURL, std::size_t length,
                     const std::string& signature, const std::string& description) {
  std::string item = "    <item>\n      <title>Pindrel Recorder " + version + "</title>\n";
  item += "      <pindrel:version>" + version + "</pindrel:version>\n";
  item += "      <pindrel:shortVersionString>" + version + "</pindrel:shortVersionString>\n";
  if (!description.empty()) item += "      <description><![CDATA[" + description + "]]></description>\n";
  item += "      <enclosure url=\"" + archiveURL + "\" length=\"" + std::to_string(length) +
          "\" type=\"application/gzip\"";
  if (!signature.empty()) item += " pindrel:edSignature=\"" + signature + "\"";
  item += "/>\n    </item>\n";
  return item;
}

// The root element declares the pindrel prefix that the items use, so output of feedItem is
// well-formed with its namespace only inside this wrapper. Several items are joined by the caller;
// an empty string gives a feed without items.
std::string feedOf(const std::string& items) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
         "<rss version=\"2.0\" xmlns:pindrel=\"urn:pindrel:updates\">\n  <channel>\n"
         "    <title>Pindrel Recorder</title>\n" +
         items + "  </channel>\n</rss>\n";
}

}  // namespace pindrel::testing
