#pragma once
// A software updater that only counts the user's checks, for tests of the update driver: the
// test then plays the updater's part by calling the driver's methods itself.

#include "platform/updates/updater.h"

namespace pindrel::platform::updates {

class SimulatedUpdater final : public SoftwareUpdater {
 public:
  void checkForUpdates() override { ++userChecks; }
  bool sessionInProgress() const override { return inSession; }

  int userChecks = 0;
  bool inSession = false;
};

}  // namespace pindrel::platform::updates
