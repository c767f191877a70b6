#pragma once
// Starting the application at login: the XDG autostart file ($XDG_CONFIG_HOME/autostart), whose
// command marks the launch as a login launch (see desktop_entry.h).
//
// Main thread.

#include <filesystem>
#include <optional>
#include <string>

namespace pindrel::platform {

class LoginItem {
 public:
  enum class Status { enabled, notRegistered, disabled };
  virtual ~LoginItem() = default;
  virtual Status status() const = 0;
  // Each returns the failure's description, or nothing.
  virtual std::optional<std::string> registerItem() = 0;
  virtual std::optional<std::string> unregisterItem() = 0;
};

// The autostart file for `executable`. `autostartFolder` defaults to $XDG_CONFIG_HOME/autostart.
class XdgLoginItem final : public LoginItem {
 public:
  explicit XdgLoginItem(std::filesystem::path executable, std::filesystem::path autostartFolder = {});
  Status status() const override;
  std::optional<std::string> registerItem() override;
  std::optional<std::string> unregisterItem() override;
  std::filesystem::path file() const;

 private:
  std::filesystem::path executable_;
  std::filesystem::path folder_;
};

// For tests: a status and answers that a test sets.
class SimulatedLoginItem final : public LoginItem {
 public:
  Status status() const override { return status_; }
  std::optional<std::string> registerItem() override {
    ++registers;
    if (failure) return failure;
    status_ = Status::enabled;
    return std::nullopt;
  }
  std::optional<std::string> unregisterItem() override {
    ++unregisters;
    if (failure) return failure;
    status_ = Status::notRegistered;
    return std::nullopt;
  }
  std::optional<std::string> failure;
  int registers = 0;
  int unregisters = 0;

 private:
  Status status_ = Status::notRegistered;
};

}  // namespace pindrel::platform
