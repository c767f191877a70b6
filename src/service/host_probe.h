#pragma once
// Probes the service's base addresses 1 and 2 (never the fallback) and records which answered.
//
// Threading: probe() may be called from any thread and returns at once; the answers arrive on
// the HTTP session's thread, in any order, and update the host table under its lock. The table,
// the session and the log must outlive the answers (in the application they live for the
// process); the HostProbe object itself need not.

#include <functional>
#include <memory>

#include "common/pindrel_host.h"
#include "platform/runtime/dispatch.h"
#include "platform/net/http.h"
#include "common/log.h"

namespace pindrel::service {

// Whether a probe's outcome means the address is up: an HTTP answer with 200 or 401.
bool probeSaysUp(const platform::HttpResult& result);

class HostProbe {
 public:
  static constexpr auto kTimeout = std::chrono::seconds(10);
  static constexpr auto kInterval = std::chrono::seconds(1800);

  HostProbe(common::PindrelHost& host, platform::HttpSession& session, recording::Log& log)
      : host_(host), session_(session), log_(log) {}

  // One probe of addresses 1 and 2, at once. `whenDone`, when given, runs on the session's thread
  // once every started probe has answered.
  void probe(std::function<void()> whenDone = {});

  // probe() now and then every 1800 s on the main loop, for as long as the timer is kept.
  std::unique_ptr<platform::Timer> startProbing(platform::Runtime& runtime);

 private:
  common::PindrelHost& host_;
  platform::HttpSession& session_;
  recording::Log& log_;
};

}  // namespace pindrel::service
