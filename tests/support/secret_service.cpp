#include "support/secret_service.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

namespace pindrel::testing {
namespace {

std::optional<std::string> currentValue(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// The binary's one bus, in a home of its own. Making it leaves the test's environment as it was.
class SharedBus {
 public:
  SharedBus() {
    std::vector<std::unique_ptr<ScopedEnv>> kept;
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR",
                             "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
      kept.push_back(std::make_unique<ScopedEnv>(name, currentValue(name)));
    }
    home_ = std::make_unique<TempHome>();
    bus_ = std::make_unique<PrivateSessionBus>(*home_);
    // GIO's connection to it is the one the process keeps. It must not end the process when
    // the bus goes at exit.
    const ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (connection_ != nullptr) g_dbus_connection_set_exit_on_close(connection_, FALSE);
  }
  ~SharedBus() {
    bus_.reset();
    if (connection_ != nullptr) g_object_unref(connection_);
  }
  PrivateSessionBus& bus() { return *bus_; }

 private:
  std::unique_ptr<TempHome> home_;
  std::unique_ptr<PrivateSessionBus> bus_;
  GDBusConnection* connection_ = nullptr;
};

PrivateSessionBus& sharedBus() {
  static SharedBus shared;
  return shared.bus();
}

}  // namespace

pid_t startKeyring(PrivateSessionBus& bus, const TempHome* home) {
  int passwordPipe[2];
  if (::pipe2(passwordPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> args = {"gnome-keyring-daemon", "--foreground", "--unlock",
                                   "--components=secrets"};
  const pid_t pid = home != nullptr ? bus.startIn(*home, std::move(args), passwordPipe[0], -1)
                                    : bus.start(std::move(args), {}, passwordPipe[0], -1);
  ::close(passwordPipe[0]);
  const std::string password = "test-password";
  if (::write(passwordPipe[1], password.data(), password.size()) < 0) {
    // The daemon then starts locked; the checks below find it unusable.
  }
  ::close(passwordPipe[1]);

  // Ready once the Secret Service's name has its owner on the bus.
  if (!bus.waitForName("org.freedesktop.secrets")) {
    bus.stop(pid);
    throw std::runtime_error("gnome-keyring-daemon did not come up on the private bus");
  }
  return pid;
}

PrivateSecretService::PrivateSecretService(const TempHome& home) : bus_(sharedBus()) {
  busEnv_ = std::make_unique<ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_.address());
  // The previous test's keyring may still be leaving the name.
  if (!bus_.waitForName("org.freedesktop.secrets", false)) {
    throw std::runtime_error("an earlier keyring still holds the Secret Service's name");
  }
  keyringPid_ = startKeyring(bus_, &home);
  display_ = std::make_unique<ScopedEnv>("DISPLAY", std::nullopt);
}

void PrivateSecretService::stopKeyring() {
  if (keyringPid_ < 0) return;
  bus_.stop(keyringPid_);
  keyringPid_ = -1;
}

PrivateSecretService::~PrivateSecretService() {
  display_.reset();
  stopKeyring();
  busEnv_.reset();
}

}  // namespace pindrel::testing
