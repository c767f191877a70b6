#include <chrono>
#include <cstdio>

#include "common/pindrel_host.h"
#include "platform/runtime/defaults.h"
#include "platform/net/http.h"
#include "common/log.h"
#include "service/host_probe.h"
#include "shell/host_check.h"
#include "shell/modes/modes.h"

namespace pindrel::shell {

int runHostTest(const ModeChoice&) {
  // The probe's own limit is 10 s; the check reports what is known after 4.
  constexpr auto kWait = std::chrono::seconds(4);
  auto& host = common::PindrelHost::shared();
  service::HostProbe probe(host, platform::sharedSession(), recording::Log::shared());
  for (const auto& line : hostCheckLines(host, probe, platform::Defaults::standard(), kWait)) {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  recording::Log::shared().flush();
  return 0;
}

}  // namespace pindrel::shell
