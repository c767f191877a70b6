// A body sink takes a download piece by piece, and can stop it.
#include <gtest/gtest.h>

#include "platform/net/http.h"
#include "support/feed_double.h"

namespace pindrel::platform {
namespace {

// Records what the session hands over and asks it to stop once the body has reached stopAfter
// bytes, where 0 means never. The size is tested after the append, so the piece that reaches the
// limit is kept.
class CollectingSink final : public HttpBodySink {
 public:
  explicit CollectingSink(std::size_t stopAfter = 0) : stopAfter_(stopAfter) {}
  bool begin(int s, const std::vector<HttpHeader>& h) override {
    ++begun;
    status = s;
    headers = h;
    return true;
  }
  bool write(std::string_view bytes) override {
    ++pieces;
    body.append(bytes);
    return stopAfter_ == 0 || body.size() < stopAfter_;
  }
  int begun = 0;
  int status = 0;
  int pieces = 0;
  std::vector<HttpHeader> headers;
  std::string body;

 private:
  std::size_t stopAfter_;
};

TEST(HttpBodySink, TakesTheBodyInPiecesAndLeavesTheResponseEmpty) {
  testing::FeedDouble server;
  std::string bytes(1 << 20, '\0');
  // A varying pattern lets the comparison notice pieces delivered out of place, which a body of
  // equal bytes would hide.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7);
  server.setArchive("big", bytes);
  auto session = makeSession();
  auto sink = std::make_shared<CollectingSink>();
  HttpRequest request{*Url::parse(server.archiveAddress("big"))};
  request.bodySink = sink;
  const HttpResult result = session->send(request);
  ASSERT_TRUE(std::holds_alternative<HttpResponse>(result));
  const auto& response = std::get<HttpResponse>(result);
  EXPECT_EQ(response.status, 200);
  EXPECT_TRUE(response.body.empty());
  EXPECT_EQ(sink->begun, 1);
  EXPECT_EQ(sink->status, 200);
  // More than one write shows that the body was passed on as it came, not collected first.
  EXPECT_GT(sink->pieces, 1);
  EXPECT_EQ(sink->body, bytes);
  bool sawLength = false;
  for (const auto& header : sink->headers) {
    // The flag stays false both when the header is missing and when its value is not 1048576.
    if (header.name == "Content-Length") sawLength = header.value == std::to_string(bytes.size());
  }
  EXPECT_TRUE(sawLength);
}

TEST(HttpBodySink, ASinkThatSaysStopCancelsTheExchange) {
  testing::FeedDouble server;
  server.setArchive("big", std::string(4 << 20, 'x'));
  auto session = makeSession();
  // With a limit of 1, the first piece that holds a byte already makes write() return false.
  auto sink = std::make_shared<CollectingSink>(1);
  HttpRequest request{*Url::parse(server.archiveAddress("big"))};
  request.bodySink = sink;
  const HttpResult result = session->send(request);
  ASSERT_TRUE(std::holds_alternative<TransportError>(result));
  EXPECT_EQ(std::get<TransportError>(result).code, TransportErrorCode::cancelled);
  // Nothing more is delivered after that refusal.
  EXPECT_EQ(sink->pieces, 1);
}

}  // namespace
}  // namespace pindrel::platform
