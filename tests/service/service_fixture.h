#pragma once
// What the service tests share: virtual time, a private home, the service double, a log file
// and a host table whose built-in addresses lead nowhere (".example"), so that only servers the
// test names are reached.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "common/pindrel_host.h"
#include "platform/runtime/defaults.h"
#include "platform/net/http.h"
#include "platform/desktop/keychain.h"
#include "platform/runtime/virtual_time.h"
#include "platform/desktop/workspace.h"
#include "common/log.h"
#include "support/service_double.h"
#include "support/temp_home.h"

namespace pindrel::service {

inline const common::PindrelHost::Addresses kTestAddresses = {
    "https://one.pindrel.example", "https://two.pindrel.example", "https://three.pindrel.example"};

class ServiceFixture : public ::testing::Test {
 protected:
  platform::VirtualRuntime time;  // first member: destroyed last
  testing::TempHome home;
  testing::ServiceDouble service;
  platform::Defaults defaults{home.configHome() / "defaults.json"};
  std::unique_ptr<recording::Log> log =
      std::make_unique<recording::Log>(home.stateHome() / "recorder.log", time.clock(), -1);
  std::unique_ptr<platform::HttpSession> session = platform::makeSession({}, time.clock());

  // Runs the main loop until `done` holds; false after `within` of real time (answers of the
  // double come on real threads). The bound only ends a wait that is never met: a loaded machine
  // may take seconds for an exchange that takes milliseconds alone.
  bool runUntil(const std::function<bool()>& done,
                std::chrono::milliseconds within = std::chrono::seconds(60)) {
    const auto limit = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < limit) {
      time.runUntilIdle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

  std::string logText() {
    log->flush();
    return testing::readFile(home.stateHome() / "recorder.log");
  }
};

}  // namespace pindrel::service
