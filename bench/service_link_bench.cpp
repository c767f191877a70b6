// What the service link costs: address parsing, the answer map, and HTTP exchanges with the
// service double on 127.0.0.1 (one at a time, and many in flight on one session).

#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "platform/net/http.h"
#include "platform/net/url.h"
#include "service/device_api.h"
#include "support/service_double.h"

namespace {

using namespace pindrel;

void BM_UrlParse(benchmark::State& state) {
  // The text is put together once, before the loop, so neither the segment encoding nor the
  // joining of strings is timed, only the parse.
  const std::string text =
      "https://app.pindrel.example/api/desktop/recordings/" + platform::encodePathSegment("meeting 42/x") +
      "/chunk-urls?sig=0123456789abcdef";
  for (auto _ : state) {
    auto url = platform::Url::parse(text);
    benchmark::DoNotOptimize(url);
  }
}
BENCHMARK(BM_UrlParse);

void BM_InterpretCreationReply(benchmark::State& state) {
  const platform::HttpResult answer = platform::HttpResponse{
      200, {}, R"({"meetingId":"meeting-1","key":"rk-0123456789abcdef","video":true,"title":"Weekly"})"};
  for (auto _ : state) {
    auto outcome = service::DeviceApi::interpret(answer);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_InterpretCreationReply);

void BM_ExchangeOneAtATime(benchmark::State& state) {
  testing::ServiceDouble service;
  auto session = platform::makeSession();
  const auto url = platform::Url::parse(service.baseAddress() + "/api/desktop/devices/me");
  for (auto _ : state) {
    // The request is built from the parsed address on each pass, so its construction counts
    // towards the time, while the one session serves all passes.
    auto result = session->send(platform::HttpRequest{*url});
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations());
}
// Wall-clock time sets the rate, since CPU time would miss what this thread spends waiting for the
// answer.
BENCHMARK(BM_ExchangeOneAtATime)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ExchangesInFlight(benchmark::State& state) {
  testing::ServiceDouble service;
  auto session = platform::makeSession();
  const auto url = platform::Url::parse(service.baseAddress() + "/api/desktop/devices/me");
  const int inFlight = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::future<platform::HttpResult>> answers;
    for (int i = 0; i < inFlight; ++i) {
      // A promise can only be moved; held by a shared pointer, it lets the callback be copied and
      // outlives this pass of the loop until the answer arrives.
      auto promise = std::make_shared<std::promise<platform::HttpResult>>();
      answers.push_back(promise->get_future());
      session->start(platform::HttpRequest{*url},
                     [promise](platform::HttpResult r) { promise->set_value(std::move(r)); });
    }
    // The whole batch must finish before the next starts, so no more than `inFlight` requests are
    // ever outstanding.
    for (auto& answer : answers) answer.wait();
  }
  // Time is reported per batch but items per exchange: with 8 in flight, 100 iterations count as
  // 800 items.
  state.SetItemsProcessed(state.iterations() * inFlight);
}
BENCHMARK(BM_ExchangesInFlight)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
