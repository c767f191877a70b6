#include "service/host_probe.h"

#include <atomic>

namespace pindrel::service {

bool probeSaysUp(const platform::HttpResult& result) {
  const auto* response = std::get_if<platform::HttpResponse>(&result);
  return response != nullptr && (response->status == 200 || response->status == 401);
}

void HostProbe::probe(std::function<void()> whenDone) {
  struct Round {
    std::atomic<int> left{0};
    std::function<void()> whenDone;
    void answered() {
      if (left.fetch_sub(1) == 1 && whenDone) whenDone();
    }
  };
  auto round = std::make_shared<Round>();
  round->whenDone = std::move(whenDone);
  std::vector<platform::HttpRequest> requests;
  std::vector<std::string> bases;
  const auto& all = host_.all();
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    // The probe goes to the address itself, not through resolve().
    const auto url = platform::Url::parse(all[i] + "/api/desktop/devices/me");
    if (!url) continue;  // keeps its stored mark
    platform::HttpRequest request{*url};
    request.timeout = kTimeout;
    requests.push_back(std::move(request));
    bases.push_back(all[i]);
  }
  round->left = static_cast<int>(requests.size()) + 1;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    // The answer may outlive this probe object (the host check stops waiting after 4 s): it
    // holds only the table and the log, which live for the process.
    session_.start(std::move(requests[i]), [&host = host_, &log = log_, base = bases[i],
                                            round](platform::HttpResult result) {
      // An exchange cancelled at exit says nothing about the address: its mark stays.
      const auto* error = std::get_if<platform::TransportError>(&result);
      if (error != nullptr && error->code == platform::TransportErrorCode::cancelled) {
        round->answered();
        return;
      }
      if (const auto changed = host.recordProbe(base, probeSaysUp(result))) {
        log.write("Pindrel address: " + *changed);
      }
      round->answered();
    });
  }
  round->answered();
}

std::unique_ptr<platform::Timer> HostProbe::startProbing(platform::Runtime& runtime) {
  probe();
  return std::make_unique<platform::Timer>(runtime.mainLoop(), runtime.clock(), kInterval,
                                           [this] { probe(); });
}

}  // namespace pindrel::service
