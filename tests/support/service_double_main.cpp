// The service double as a program, for trying the application by hand:
//   pindrel-service-double [--port N] [--code CODE [--email ADDRESS]]
// A "connected" link carrying CODE (and this server) then connects the application.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>

#include <unistd.h>

#include "support/service_double.h"

namespace {
volatile std::sig_atomic_t stopRequested = 0;
void onSignal(int) { stopRequested = 1; }
}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  std::string code;
  std::string email = "user@pindrel.example";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--port") {
      port = std::stoi(argv[i + 1]);
    } else if (flag == "--code") {
      code = argv[i + 1];
    } else if (flag == "--email") {
      email = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--code CODE [--email ADDRESS]]\n", argv[0]);
      return 2;
    }
  }
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  pindrel::testing::ServiceDouble service(port);
  if (!code.empty()) service.grantCode(code, "device-key-" + code, email);
  std::printf("service double: %s\n", service.baseAddress().c_str());
  std::fflush(stdout);
  std::size_t reported = 0;
  while (!stopRequested) {
    ::usleep(100 * 1000);
    const auto violations = service.violations();
    for (; reported < violations.size(); ++reported) {
      std::fprintf(stderr, "violation: %s\n", violations[reported].c_str());
    }
  }
  return 0;
}
