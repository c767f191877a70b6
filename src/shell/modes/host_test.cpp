#include <chrono>
#include <cstdio>

#include "platform/runtime/dispatch.h"
#include "service/host_probe.h"
#include "shell/host_check.h"
#include "shell/modes/modes.h"
#include "shell/services.h"

namespace pindrel::shell {

int runHostTest(const ModeChoice&) {
  // The probe's own limit is 10 s; the check reports what is known after 4.
  constexpr auto kWait = std::chrono::seconds(4);
  platform::CommandLineLoop loop;
  Services services(loop);
  service::HostProbe probe(services.host(), services.session(), services.log());
  for (const auto& line : hostCheckLines(services.host(), probe, services.defaults(), kWait)) {
    std::printf("%s\n", line.c_str());
  }
  std::fflush(stdout);
  services.log().flush();
  return 0;
}

}  // namespace pindrel::shell
